// The main of the test binaries that decode protocol messages: the protobuf
// library's own log lines are discarded, so that what a test captures of
// stderr is the code's alone. The other test binaries use gtest's own main.
#include <gtest/gtest.h>

#include "server/wire/codec.h"

int main(int argc, char** argv) {
  fernwick::installProtobufLogHandler();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
