// Entry of torvane2palvo: builds the platform of this system and hands it the
// command line. The only owner of process-wide state: the handling of the
// operator's requests to stop.
#include "args.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  Platform& platform = SystemPlatform();
  CatchInterruptions();
  parseArgs(platform, platform.Args(argc, argv));
  platform.Exit(0);
}
