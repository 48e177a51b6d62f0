#pragma once
// A file that is checked and then handed to another program from one open descriptor, so that
// what was checked is what runs: nothing can swap the file between the check and the start (the
// path's last part is never followed as a symbolic link).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/file.h"
#include "platform/process.h"

namespace kvos {

// Whether this system runs Windows program files itself (start_itself, open_through_shell).
bool runs_windows_programs();

class CheckedFile {
 public:
  // Opens a regular file for reading, others may only read it meanwhile; invalid (with `error`)
  // when it is missing, a link or not a regular file.
  static CheckedFile open(const std::string& path, ErrorCode* error = nullptr);
  bool valid() const { return file_.valid(); }

  // Reads the whole file from its start in pieces of at most `piece` bytes; false when a read
  // failed or `each` said stop.
  bool read_all(const std::function<bool(const std::uint8_t* data, std::size_t n)>& each,
                std::size_t piece = 65536) const;
  // The file's size now, or -1.
  std::int64_t size() const;
  // Reads up to n bytes at `offset`; the count read, or -1.
  std::int64_t read_at(std::uint64_t offset, void* data, std::size_t n) const;

  // Starts `runner` with args[0] = runner, then the file's name as the runner sees it, then `args`.
  // On Linux that name is the open descriptor, "/dev/fd/3"; on Windows it is the path, which
  // nobody can change, rename or delete while the file is held open without write or delete sharing.
  Process start_with(const std::string& runner, const std::vector<std::string>& args, ErrorCode* error = nullptr) const;

  // Starts the file itself as a program of this system, with no window and `folder` as its
  // working folder. Its command line is the quoted path, a space and `command_tail` exactly as
  // given: the program reads its own switches. When this process is inside a job, the program is
  // started outside it (`inside_job` tells which was the case). A program that asks for
  // administrator rights is handed to the shell, which asks the user for them. On a system that
  // cannot run the file's kind of program: invalid, with err::not_supported.
  Process start_itself(const std::string& command_tail, const std::string& folder, bool* inside_job = nullptr,
                       ErrorCode* error = nullptr) const;

  // Opens the file as the system's shell does when the user opens it ("open"), with `parameters`
  // as its command line after the program, its window shown normally; returns once the shell has
  // handed it on. A program that asks for administrator rights gets the system's permission prompt
  // first: a user who declines it gives err::cancelled. False with the error when it did not
  // start; on a system that cannot run the file's kind of program, err::not_supported.
  bool open_through_shell(const std::string& parameters, ErrorCode* error = nullptr) const;

  // The path as opened and the host's handle, for other parts of the seam that check the same
  // open file (the system's signature check reads it through this handle).
  const std::string& path() const { return path_; }
  std::intptr_t native() const { return file_.native(); }

 private:
  mutable File file_;  // reads move its position
  std::string path_;   // as opened
};

}  // namespace kvos
