// The receiver program.
#include "receiver/app/receiver_main.h"

int main(int argc, char** argv) { return kvrx::receiver_main(kvrx::wide_args(argc, argv), false); }
