// assembly_fuzz - the whole firmware assembly on an arbitrary firmware file
// and SysCfg image.
//
// Input: the firmware file, then kSyscfgSeparator, then the SysCfg image
// (none without the separator: the SysCfg path is then an empty file). Both
// are read through paths, as the daemon reads them, and assemble_firmware
// builds the sequence for kFuzzPersonality. Every record of a sequence it
// gives is read whole; a failed call must leave nothing allocated, which
// the leak check sees.
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_files.h"
#include "fuzz/fuzz_support.h"
#include "sequence/download_record.h"
#include "sequence/firmware_assembly.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemFile firmware("firmware");
  static MemFile syscfg("syscfg");
  std::string_view rest = as_text({data, size});
  firmware.fill(take_part(rest, kSyscfgSeparator));
  syscfg.fill(rest);

  const std::unique_ptr<DownloadSequence> sequence =
      assemble_firmware(kFuzzPersonality, firmware.path(), syscfg.path());
  if (!sequence) return 0;

  const DownloadRecord* record = sequence->head.get();
  FUZZ_CHECK(record && record->kind == RecordKind::Layout && record->length == 4);
  volatile uint8_t sum = 0;
  for (; record; record = record->next.get()) {
    FUZZ_CHECK(record->bytes || record->length == 0);
    for (uint32_t i = 0; i < record->length; ++i)
      sum = static_cast<uint8_t>(sum + record->bytes[i]);
  }
  return 0;
}
