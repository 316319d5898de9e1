// fuzz_files.h - the made-up files that the firmware fuzz targets and their
// seeds share: the personality they ask for, how one input carries both a
// firmware file and a SysCfg image, and the firmware files a fuzzed firmware
// list can name.
#pragma once

#include <string>
#include <string_view>

// The personality the assembly target asks for.
inline constexpr char kFuzzPersonality[] = "C1F5D,2";

// assembly_fuzz input: the firmware file, this line, the SysCfg image.
inline constexpr std::string_view kSyscfgSeparator = "\n@@syscfg@@\n";

// Files that firmware_list_fuzz makes in its folder, under these names.
inline constexpr char kFuzzBlobArrayFile[] = "blobs.mtprops";      // C1F5D,2, blob array
inline constexpr char kFuzzSingleBlobFile[] = "single.mtprops";    // C2, single blob
inline constexpr char kFuzzBrokenFile[] = "broken.mtprops";        // not a property list
inline constexpr char kFuzzNoPersonalityFile[] = "other.mtprops";  // only personality C9
inline constexpr char kFuzzSyscfgFile[] = "syscfg.img";            // what both need

// Writes those files into `folder`. False when one cannot be written.
bool write_fuzz_firmware_files(const std::string& folder);
