#pragma once
// `--peek`: a one-shot look at a running receiver's main feed block.
#include <string>

namespace kvrx {

// Prints the block's state, writes the newest picture (I420) to `file` when one is given and
// valid, prints the game sound level of the last half second. 0, or 3 when there is no block.
int peek_feed_block(const std::string& receiver_name, const std::string& file);

}  // namespace kvrx
