#pragma once
// Changes of the machine's default sound output, as the sound server reports them (PulseAudio on
// Linux, which PipeWire serves too: a subscription to the server's changes, each one checked for a
// new default sink). The callback runs on the watch's own thread.
#include <functional>
#include <memory>
#include <string>

namespace kvos {

class DefaultOutputWatch {
 public:
  explicit DefaultOutputWatch(std::function<void()> changed);
  ~DefaultOutputWatch();
  DefaultOutputWatch(const DefaultOutputWatch&) = delete;
  DefaultOutputWatch& operator=(const DefaultOutputWatch&) = delete;

  // Connects to the sound server (the one PULSE_SERVER names, else the user's) and starts
  // watching; false when there is none or it does not answer within 5 s. The watch ends when the
  // server goes away.
  bool start();
  void stop();
  // The default output as last seen (empty before the first answer).
  std::string current() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kvos
