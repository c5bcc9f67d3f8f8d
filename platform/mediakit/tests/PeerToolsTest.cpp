// GStreamer and ffmpeg as peers nobody here wrote.
#include "PeerSupport.h"

#include <fstream>

using namespace kvtest;
TEST(PeerToolsPlaceholder, Nothing) {}
