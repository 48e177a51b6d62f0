/*
 * Ends a receiver process through its stop event and recognises one by its command line.
 */
#include "testing/successors.h"

#include "platform/named_objects.h"

namespace kvtest {

bool stop_receiver(int pid) {
  kvos::NamedEvent stop = kvos::NamedEvent::open("Local\\KorvanelReceiverStop-" + std::to_string(pid));
  return stop.valid() && stop.set() && wait_until_true([&] { return process_gone(pid); }, 30000);
}

bool names_receiver(const std::string& command_line, const std::string& name) {
  // The added blanks match whole words only: "cam" is not found in "--name cam2".
  return command_line.find("Korvanel") != std::string::npos &&
         (command_line + " ").find(" " + name + " ") != std::string::npos;
}

}  // namespace kvtest
