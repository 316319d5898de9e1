// kz-touchd - brings up the touch controller and stays resident.
#include "touchd/bring_up.h"
#include "touchd/controller_boot.h"
#include "touchd/firmware_selection.h"

int main(int argc, char* argv[]) {
  std::unique_ptr<DownloadSequence> sequence = load_firmware(argc, argv);
  if (!sequence) return 1;
  // Every bring-up attempt replays it; it lives as long as the process.
  g_download_sequence = sequence.release();
  return bring_up_controller();
}
