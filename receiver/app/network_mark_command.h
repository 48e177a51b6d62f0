#pragma once
// `Korvanel --trust-network` and `--forget-network`: the panel's "Yes, this is my home network" and
// "Forget" for a console user. They mark (or unmark) the network of the adapter that would be the
// home network, print what they did and end; a running receiver moves onto the new choice at its
// network watcher's next check.
namespace kvrx {

// Exit code: 0 when the mark was set or cleared, 1 when there was nothing to mark or it could not
// be saved.
int network_mark_command(bool trust);

}  // namespace kvrx
