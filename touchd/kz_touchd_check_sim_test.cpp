// kz-touchd-check under the simulated device: the device is there, and the
// check still never opens it. The transcript records every call that
// reaches the device; the daemon's run beside it shows that it would.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "samples/firmware_plist.h"
#include "samples/syscfg_image.h"
#include "testing/run_program.h"
#include "testing/sim_session.h"

namespace {

using kzsim_test::split_lines;

struct SimRun {
  ProgramRun run;
  std::vector<std::string> transcript;
};

// Runs a program through the simulator's script and returns its result with the lines of the
// transcript. Calls with the same directory share one transcript path, so the old file is removed
// first; otherwise a run that recorded nothing could be judged by the calls of the run before it.
SimRun run_under_sim(const ScratchDir& dir, const char* program,
                     const std::vector<std::string>& args) {
  const std::string transcript = dir.file("run.transcript");
  std::remove(transcript.c_str());
  std::vector<std::string> argv = {"/bin/sh", KZSIM_RUN, program};
  argv.insert(argv.end(), args.begin(), args.end());
  SimRun result;
  result.run = run_program(argv, {"KZSIM_TRANSCRIPT=" + transcript,
                                  "KZSIM_SUMMARY=" + dir.file("run.summary")});
  result.transcript = split_lines(read_file(transcript));
  return result;
}

// Matches only at the start of a transcript line, so the word further along a line does not count.
bool opens(const std::vector<std::string>& transcript) {
  for (const std::string& line : transcript) {
    if (line.starts_with("open")) return true;
  }
  return false;
}

TEST(CheckUnderSim, NeverOpensTheDevice) {
  ScratchDir dir;
  SyscfgImage image;
  image.entries = {syscfg_jumbo("MtCl", syscfg_ramp(600)), syscfg_jumbo("PxCl", syscfg_ramp(40))};
  const std::string syscfg = dir.file("syscfg.img");
  write_file(syscfg, build_syscfg(image));
  const PersonalityFirmware ps[] = {
      {.personality = "C1F5D,2",
       .images = {made_up_image(20000, 1)},
       .config = sample_firmware_config()},
      {.personality = "C1F5D,1",
       .layout = FirmwareLayout::SingleBlob,
       .images = {made_up_image(9000, 2)}},
  };
  const std::string firmware = dir.file("D10.mtprops");
  write_file(firmware, firmware_plist_text(ps));
  const std::string list = dir.file("firmware.list");
  // The firmware file has no C1F5D,9, so the list form gets past its first line and builds the
  // single-blob firmware from the second. The explicit form builds C1F5D,2, so the two command
  // lines cover both entries of the file.
  write_file(list, "C1F5D,9 " + firmware + "\nC1F5D,1 " + firmware + "\n");

  // Only the first element spells out its type; the second is converted to it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"C1F5D,2", firmware, syscfg}, {list, syscfg}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    const SimRun check = run_under_sim(dir, KZ_TOUCHD_CHECK, args);
    EXPECT_EQ(0, check.run.status) << check.run.err;
    EXPECT_TRUE(check.run.out.ends_with(
        "kz-touchd would now open /dev/kz-touch and send this sequence.\n"));
    EXPECT_FALSE(opens(check.transcript)) << testing::PrintToString(check.transcript);

    const SimRun daemon = run_under_sim(dir, KZ_TOUCHD, args);
    EXPECT_EQ(86, daemon.run.status);  // resident
    // In the list form both programs have the failed C1F5D,9 line to report, so there this
    // compares real messages and not two empty strings.
    EXPECT_EQ(check.run.err, daemon.run.err);
    EXPECT_TRUE(opens(daemon.transcript));
  }
}

}  // namespace
