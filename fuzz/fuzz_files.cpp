/*
 * Builds five fixed inputs with the sample generators and writes them into one folder: two usable
 * firmware files, a property list cut short, a readable file for another personality, and a SysCfg
 * image.
 */
#include "fuzz/fuzz_files.h"

#include <span>

#include "samples/firmware_plist.h"
#include "samples/syscfg_image.h"

bool write_fuzz_firmware_files(const std::string& folder) {
  PersonalityFirmware blobs;
  blobs.personality = kFuzzPersonality;
  blobs.images = {made_up_image(40, 1), made_up_image(9, 2)};
  blobs.config = sample_firmware_config();

  PersonalityFirmware single;
  single.personality = "C2";
  single.layout = FirmwareLayout::SingleBlob;
  single.images = {made_up_image(64, 5)};

  // A copy of the C2 firmware under another name, so the file reads well and only the search for
  // the personality fails.
  PersonalityFirmware other = single;
  other.personality = "C9";

  SyscfgImage syscfg;
  syscfg.entries = {syscfg_plain("MtCl", syscfg_ramp(16)),
                    syscfg_plain("PxCl", syscfg_ramp(16, 32))};
  const std::vector<uint8_t> image = build_syscfg(syscfg);

  const std::string dir = folder + "/";
  // The chain stops at the first failed write, so false can leave earlier files in the folder.
  return write_text_file(dir + kFuzzBlobArrayFile, firmware_plist_text(std::span(&blobs, 1))) &&
         write_text_file(dir + kFuzzSingleBlobFile, firmware_plist_text(std::span(&single, 1))) &&
         write_text_file(dir + kFuzzBrokenFile, "<?xml version=\"1.0\"?>\n<plist><dict>\n") &&
         write_text_file(dir + kFuzzNoPersonalityFile, firmware_plist_text(std::span(&other, 1))) &&
         write_text_file(dir + kFuzzSyscfgFile,
                         {reinterpret_cast<const char*>(image.data()), image.size()});
}
