// Entry of torvane2palvo: builds the platform of this system and hands it the
// command line. The only owner of process-wide state.
#include "args.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  Platform& platform = SystemPlatform();
  parseArgs(platform, platform.Args(argc, argv));
  platform.Exit(0);
}
