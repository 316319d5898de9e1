// End-to-end tests of the built kz-touchd against the simulated device: the
// program runs unchanged with libkzsim preloaded (through kzsim-run, which
// puts the sanitizer runtime first in a sanitized build), and the
// transcript the simulated device writes tells what it did. Status 86 is
// the simulated device's: the daemon went resident.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "sequence/firmware_assembly.h"
#include "sim/kzsim.h"
#include "testing/program_allocation_failure.h"
#include "testing/sim_session.h"
#include "testing/hex.h"
#include "testing/machine_skip.h"
#include "testing/notify_listener.h"
#include "testing/run_program.h"
#include "samples/firmware_plist.h"
#include "samples/syscfg_image.h"

namespace {

using kzsim_test::count_prefix;
using kzsim_test::perror_text;
using kzsim_test::split_lines;
using kzsim_test::without_readback;

constexpr int kResident = 86;
constexpr const char* kPersonality = "C1F5D,2";

struct SimRun {
  ProgramRun run;
  std::vector<std::string> transcript;  // read-backs cut, descriptors as FD
  std::string summary;
};

// Descriptor numbers are whatever the process had free.
std::vector<std::string> normalized(std::vector<std::string> lines) {
  for (std::string& line : lines) {
    if (line.starts_with("open /dev/kz-touch") && line.rfind(" = -1") == std::string::npos)
      line = line.substr(0, line.rfind(" = ")) + " = FD";
    if (line.starts_with("close ")) line = "close FD" + line.substr(line.find(' ', 6));
  }
  return lines;
}

// "write N bytes = N" as the transcript shows it: up to 32 bytes whole,
// longer ones by their hash and first 16 bytes.
std::string write_line(const uint8_t* bytes, size_t n) {
  std::string line = "write " + std::to_string(n);
  if (n > 32) {
    char hash[24];
    std::snprintf(hash, sizeof hash, " #%016" PRIx64, kzsim_hash(bytes, n));
    line += hash;
  }
  if (n > 0) line += " " + to_hex(bytes, n > 32 ? 16 : n);
  if (n > 32) line += " ...";
  return line + " = " + std::to_string(n);
}

// The transcript of a clean bring-up, read-backs cut.
struct Expected {
  std::vector<std::string> lines;

  void add(std::string line) { lines.push_back(std::move(line)); }
  void transfer(const uint8_t* bytes, size_t n) {
    add(write_line(bytes, n));
    add("read " + std::to_string(n) + " = " + std::to_string(n));
  }
  void transfer(const std::vector<uint8_t>& bytes) { transfer(bytes.data(), bytes.size()); }
  // An exchange under CS#, with the pauses of a command frame.
  void frame(const char* hex) {
    add("ioctl SET_CS 1 = 0");
    add("usleep 1000");
    transfer(from_hex(hex));
    add("ioctl SET_CS 0 = 0");
    add("usleep 1000");
  }
  void handshake() {
    add("open /dev/kz-touch O_RDWR = FD");
    add("ioctl RESET = 0");
    transfer(from_hex("00 00 00 00"));
    add("usleep 1000");
    add("ioctl ENABLE_IRQ = 0");
    add("ioctl RESET = 0");
    add("ioctl WAIT_BOOT_IRQ 500 = 0");
    add("ioctl SET_CS 1 = 0");
    add("usleep 1000");
    transfer(from_hex("00 00 00 00"));
    add("ioctl SET_CS 0 = 0");
  }
  // Every record in chunks of 16384 under one CS#, and the 1A A1 poll
  // after TransferAndPoll records.
  void download(const DownloadSequence& sequence) {
    for (const DownloadRecord* r = sequence.head.get(); r; r = r->next.get()) {
      if (r->kind != RecordKind::Transfer && r->kind != RecordKind::TransferAndPoll) continue;
      add("ioctl SET_CS 1 = 0");
      add("usleep 1000");
      for (uint32_t at = 0; at < r->length; at += 16384)
        transfer(r->bytes.get() + at, std::min<uint32_t>(16384, r->length - at));
      add("ioctl SET_CS 0 = 0");
      if (r->kind == RecordKind::TransferAndPoll) frame("1A A1");
    }
    add("usleep 50000");
  }
  void identification(FirmwareLayout layout) {
    frame("EE 00 00 00 00 00 00 00 00 00 00 00 00 00 EE 00");  // prelude
    frame("E3 D9 00 00 00 00 00 00 00 00 00 00 00 00 BC 01");  // query
    frame("E3 D9 00 00 00 00 00 00 00 00 00 00 00 00 BC 01");  // its answer
    frame("E7 D9 00 10 00 00 00 00 00 00 00 00 00 00 D0 01");  // long read of 16
    frame(layout == FirmwareLayout::SingleBlob
              ? "E7 D9 01 10 00  00 00 00 00 00 00 00 00 00 00 00 00 00 00  D1 01"
              : "A5 A5 A5 A5 A5 A5 A5 A5 A5 A5 A5 A5 A5 A5 A5 A5 A5 A5 A5 A5 A5");
  }
  void hand_off(FirmwareLayout layout) {
    add("ioctl SET_DEVICE_INFO -28108 4000 2944 2 = 0");
    if (layout == FirmwareLayout::SingleBlob) {
      frame("E4 9D 08 01 00 00 00 00 00 00 00 00 00 00 8A 01");
      frame("E1 00 00 01 00 00 00 00 00 00 00 00 00 00 E2 00");
      frame("E4 BF 04 9D 81 09 00 00 00 00 00 00 00 00 CE 02");
      frame("E1 00 00 9D 81 09 00 00 00 00 00 00 00 00 08 02");
    }
    frame("E4 AF 01 00 00 00 00 00 00 00 00 00 00 00 94 01");
    frame("E1 00 00 00 00 00 00 00 00 00 00 00 00 00 E1 00");
    add("ioctl START = 0");
    add("sleep 60");
    add("end resident 86");
  }
};

// Sample inputs: firmware of each layout with images of 16384, 16385 and
// 40000 bytes (one chunk; 16384 + 1; 16384 + 16384 + 7232), a SysCfg image
// with the calibration they load.
class DaemonUnderSim : public testing::Test {
 protected:
  void SetUp() override {
    SyscfgImage image;
    image.entries = {syscfg_jumbo("MtCl", syscfg_ramp(600)),
                     syscfg_jumbo("PxCl", syscfg_ramp(40, 7)),
                     syscfg_plain("OrbG", syscfg_ramp(16, 0x40))};
    const std::vector<uint8_t> bytes = build_syscfg(image);
    syscfg_bytes_.assign(bytes.begin(), bytes.end());
    syscfg_ = dir_.file("syscfg.img");
    write_file(syscfg_, syscfg_bytes_);

    FirmwareConfig config;
    config.calibration = {{0x10009000, "multi-touch-calibration"}, {0x1000A000, "orb-gap-cal"}};
    config.boot = {boot_write(0x10003060, 0xFFFFFFFF, 0x17D3), boot_request_calibration(),
                   boot_write(0x10003518, 0xFFFF, 1)};
    const PersonalityFirmware array{.personality = kPersonality,
                                    .images = {made_up_image(16384, 1), made_up_image(16385, 2),
                                               made_up_image(40000, 3)},
                                    .config = config};
    const PersonalityFirmware single{.personality = kPersonality,
                                     .layout = FirmwareLayout::SingleBlob,
                                     .images = {made_up_image(40000, 4)}};
    blob_array_ = dir_.file("array.mtprops");
    write_file(blob_array_, firmware_plist_text(std::span(&array, 1)));
    single_blob_ = dir_.file("single.mtprops");
    write_file(single_blob_, firmware_plist_text(std::span(&single, 1)));
  }

  const std::string& firmware(FirmwareLayout layout) const {
    return layout == FirmwareLayout::SingleBlob ? single_blob_ : blob_array_;
  }

  // Runs kz-touchd on the firmware of `layout` under the simulated device
  // with these KZSIM_ settings ("NAME=value").
  SimRun run(FirmwareLayout layout, std::vector<std::string> settings = {}) {
    RunOptions options;
    options.env = std::move(settings);
    return run_with(firmware(layout), syscfg_, std::move(options));
  }

  // The same with these files and options, the command after `prefix`.
  SimRun run_with(const std::string& firmware, const std::string& syscfg, RunOptions options,
                  std::vector<std::string> prefix = {}) {
    return run_args({kPersonality, firmware, syscfg}, std::move(options), std::move(prefix));
  }

  // The same with these arguments, the command after `prefix`.
  SimRun run_args(const std::vector<std::string>& args, RunOptions options,
                  std::vector<std::string> prefix = {}) {
    const std::string transcript = dir_.file("run.transcript");
    const std::string summary = dir_.file("run.summary");
    std::remove(transcript.c_str());
    std::remove(summary.c_str());
    options.env.push_back("KZSIM_TRANSCRIPT=" + transcript);
    options.env.push_back("KZSIM_SUMMARY=" + summary);
    prefix.insert(prefix.end(), {"/bin/sh", KZSIM_RUN, KZ_TOUCHD});
    prefix.insert(prefix.end(), args.begin(), args.end());
    SimRun result;
    result.run = run_program(prefix, options);
    result.transcript = normalized(without_readback(split_lines(read_file(transcript))));
    result.summary = read_file(summary);
    return result;
  }

  // The size of a download of `layout`, as the daemon's notices tell it:
  // the bytes sent, and the records of the sequence (download_size, which
  // also gives kz-touchd-check's totals).
  std::string download_size(FirmwareLayout layout) {
    testing::internal::CaptureStderr();
    const std::unique_ptr<DownloadSequence> sequence =
        assemble_firmware(kPersonality, firmware(layout).c_str(), syscfg_.c_str());
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    const DownloadSize size = sequence ? ::download_size(*sequence) : DownloadSize{};
    return std::to_string(size.bytes) + " bytes in " + std::to_string(size.records) + " records";
  }

  // What a clean bring-up of `layout` does, record by record: the records
  // are those the assembly builds from the same files (checked byte for
  // byte by its own tests).
  std::vector<std::string> clean_bring_up(FirmwareLayout layout) {
    testing::internal::CaptureStderr();
    const std::unique_ptr<DownloadSequence> sequence =
        assemble_firmware(kPersonality, firmware(layout).c_str(), syscfg_.c_str());
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    Expected want;
    if (!sequence) return want.lines;
    want.handshake();
    want.download(*sequence);
    want.identification(layout);
    want.hand_off(layout);
    return want.lines;
  }

  ScratchDir dir_;
  std::string syscfg_bytes_, syscfg_, blob_array_, single_blob_;
};

TEST_F(DaemonUnderSim, BringsUpBothLayoutsExchangeByExchange) {
  for (FirmwareLayout layout : {FirmwareLayout::BlobArray, FirmwareLayout::SingleBlob}) {
    SCOPED_TRACE(static_cast<int>(layout));
    const SimRun r = run(layout);
    EXPECT_EQ(kResident, r.run.status);
    EXPECT_EQ("", r.run.err);
    EXPECT_EQ("", r.run.out);
    EXPECT_EQ(clean_bring_up(layout), r.transcript);
  }
}

// The summary names what went out: the image chunks, the calibration
// loads, the identity read and the registers of each layout.
TEST_F(DaemonUnderSim, SummaryTellsTheBringUp) {
  const SimRun array = run(FirmwareLayout::BlobArray);
  for (const char* text : {
           "record 1: 4 bytes, 1 chunk: 1A A1 18 E1 (blob-array opening)\n",
           "record 2: 16384 bytes, 1 chunk, polled: ",
           "record 3: 16385 bytes, 2 chunks (16384 1), polled: ",
           "record 4: 40000 bytes, 3 chunks (16384 16384 7232), polled: ",
           "(memory write, 150 words to 0x10009000)\n",
           "(memory write, 4 words to 0x1000A000)\n",
           "record 8: 2 bytes, 1 chunk, polled: 1F 01 (calibration request)\n",
           "download pause 0.050000 s\n",
           "identity: long read, 21-byte transfer (filler): ",
           "  DeviceInfo: -28108 4000 2944 2\n  register 0xAF: 00\n  start\n",
           "end: resident (status 86)\n",
       }) {
    EXPECT_NE(std::string::npos, array.summary.find(text)) << text << "\n" << array.summary;
  }
  const SimRun single = run(FirmwareLayout::SingleBlob);
  for (const char* text : {
           "record 1: 2 bytes, 1 chunk: 19 C1",
           "(memory write, 10 words to 0x10009600)\n",
           "(memory write, 150 words to 0x10009000)\n",
           "record 7: 40000 bytes, 3 chunks (16384 16384 7232), polled: ",
           "identity: long read, 21-byte transfer (SingleBlob header): ",
           "  register 0x9D: 01 00 00 00 00 00 00 00\n  register 0xBF: 9D 81 09 00\n"
           "  register 0xAF: 00\n  start\n",
       }) {
    EXPECT_NE(std::string::npos, single.summary.find(text)) << text << "\n" << single.summary;
  }
}

// For measurements the simulated device reports the process's figures at
// the moment the daemon goes resident.
TEST_F(DaemonUnderSim, ReportsUsageWhenResident) {
  const std::string usage = dir_.file("usage");
  const SimRun r = run(FirmwareLayout::SingleBlob, {"KZSIM_USAGE=" + usage, "KZSIM_HASH=off"});
  EXPECT_EQ(kResident, r.run.status);
  const std::string line = read_file(usage);
  long long rss = 0, hwm = 0, at_load = 0, transcript = 0;
  double user = 0, sys = 0;
  ASSERT_EQ(6, std::sscanf(line.c_str(),
                           "end=resident user_s=%lf sys_s=%lf vm_rss_kib=%lld vm_hwm_kib=%lld "
                           "vm_rss_at_load_kib=%lld transcript_kib=%lld\n",
                           &user, &sys, &rss, &hwm, &at_load, &transcript))
      << line;
  EXPECT_GT(user + sys, 0.0);
  EXPECT_LT(0, at_load);
  EXPECT_LT(at_load, rss);
  EXPECT_LE(rss, hwm);
}

// The resident daemon holds the same memory whatever the size of the
// firmware it sent: the download sequence, what the course kept and the
// heap's free memory are given back before it sleeps. Eight images of
// 8 KiB against eight of 2 MiB: a daemon that kept the sequence would hold
// 16 MiB more, one that kept the freed heap about as much. The simulated
// device's own transcript, which grows with what is sent, is left out (as
// it counts it: its capacity, more than it holds).
TEST_F(DaemonUnderSim, HoldsTheSameMemoryWhenResidentWhateverTheFirmwareSize) {
  RunOptions options;
  options.env = {"KZSIM_HASH=off"};
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator holds the heap, not the C library's: freed
  // blocks wait in its quarantine, and what it gives back it gives back on
  // its own terms, keeping the shadow of what was touched. Without the
  // quarantine and with memory given back at once, it keeps about 3 MiB of
  // a bring-up of 16 MiB; the bound leaves room for that, far below the
  // 16 MiB of a sequence kept.
  constexpr long long kMoreKib = 8 * 1024;
  options.env.push_back(with_inherited_option(
      "ASAN_OPTIONS", "quarantine_size_mb=0:allocator_release_to_os_interval_ms=0"));
#elif defined(__aarch64__)
  // The ARM64 build's tests run under qemu, which does not give back to
  // the host all the memory the program gives back: about 7 MiB of a
  // bring-up of 16 MiB stays in its resident set, against 23 MiB with the
  // sequence and the heap kept. The emulated board (vm/, its resident
  // scenario) measures the real ARM64 kernel.
  constexpr long long kMoreKib = 12 * 1024;
#else
  constexpr long long kMoreKib = 256;
#endif
  struct Usage {
    long long rss = 0, transcript = 0;
  };
  auto resident = [&](size_t image_size) {
    SCOPED_TRACE(image_size);
    PersonalityFirmware firmware{.personality = kPersonality, .config = sample_firmware_config()};
    for (uint32_t k = 0; k < 8; ++k) firmware.images.push_back(made_up_image(image_size, k));
    const std::string path = dir_.file("resident.mtprops");
    write_file(path, firmware_plist_text(std::span(&firmware, 1)));
    const std::string usage = dir_.file("usage");
    RunOptions with_usage = options;
    with_usage.env.push_back("KZSIM_USAGE=" + usage);
    const SimRun r = run_with(path, syscfg_, with_usage);
    EXPECT_EQ(kResident, r.run.status);
    Usage got;
    EXPECT_EQ(2, std::sscanf(read_file(usage).c_str(),
                             "end=resident %*s %*s vm_rss_kib=%lld %*s %*s transcript_kib=%lld",
                             &got.rss, &got.transcript))
        << read_file(usage);
    return got;
  };
  const Usage small = resident(8 * 1024);
  const Usage large = resident(2 * 1024 * 1024);
  EXPECT_LE(large.rss - large.transcript, small.rss - small.transcript + kMoreKib)
      << "64 KiB of images: " << small.rss << " KiB, transcript " << small.transcript
      << " KiB; 16 MiB: " << large.rss << " KiB, transcript " << large.transcript << " KiB";
}

// The notices a service manager got, the time to the hand-off as T.
std::vector<std::string> notices(std::vector<std::string> got) {
  static const std::regex kTaken(", [0-9]+\\.[0-9][0-9] s to hand-off$");
  for (std::string& notice : got) notice = std::regex_replace(notice, kTaken, ", T s to hand-off");
  return got;
}
std::vector<std::string> notices(NotifyListener& listener) { return notices(listener.received()); }

// The notices of attempts 1 to `attempts` up to the identification, each
// starting with the download of `size`.
std::vector<std::string> attempt_notices(int attempts, const std::string& size) {
  std::vector<std::string> out;
  for (int k = 1; k <= attempts; ++k) {
    const std::string attempt = "STATUS=attempt " + std::to_string(k) + " of 4: ";
    out.push_back(attempt + "resetting, downloading " + size);
    out.push_back(attempt + "identifying");
  }
  return out;
}

// Under a service manager the daemon tells each step as it begins, then,
// once the driver has the controller, that it is ready and what now runs:
// the pair that built, what was sent, the identity the controller reported
// as the driver got it, the attempt and the time taken. Nothing else
// changes.
TEST_F(DaemonUnderSim, TellsTheServiceManagerEachStepThenWhatRuns) {
  NotifyListener listener(dir_.file("notify"));
  const std::string notify = "NOTIFY_SOCKET=" + listener.name();
  // Identity bytes 8-15: 01 80 (-32767), 07 00 (7), 00 0A (2560), 40 06 (1600).
  const std::string identity = "KZSIM_IDENTITY=4B 5A 2D 54 4F 55 43 48 01 80 07 00 00 0A 40 06";
  const std::string device_info = "-32767 2560 1600 7";
  for (FirmwareLayout layout : {FirmwareLayout::BlobArray, FirmwareLayout::SingleBlob}) {
    SCOPED_TRACE(static_cast<int>(layout));
    const SimRun watched = run(layout, {notify, identity});
    const SimRun alone = run(layout, {identity});
    EXPECT_EQ(kResident, watched.run.status);
    EXPECT_EQ("", watched.run.err);
    EXPECT_EQ("", watched.run.out);
    EXPECT_EQ(alone.transcript, watched.transcript);
    EXPECT_NE(std::string::npos, watched.summary.find("DeviceInfo: " + device_info + "\n"));
    const std::string pair = std::string(kPersonality) + " from " + firmware(layout);
    const std::string size = download_size(layout);
    std::vector<std::string> want = {"STATUS=building " + pair};
    for (const std::string& n : attempt_notices(1, size)) want.push_back(n);
    want.push_back("STATUS=attempt 1 of 4: handing off identity " + device_info + " to the driver");
    want.push_back("READY=1\nSTATUS=" + pair + ", " + size + ", identity " + device_info +
                   ", attempt 1 of 4, T s to hand-off");
    EXPECT_EQ(want, notices(listener));
  }
}

// A bring-up that takes three attempts tells each, and the last.
TEST_F(DaemonUnderSim, TellsTheServiceManagerEveryAttempt) {
  NotifyListener listener(dir_.file("notify"));
  const SimRun r =
      run(FirmwareLayout::BlobArray, {"NOTIFY_SOCKET=" + listener.name(), "KZSIM_STATUS=5,5,0"});
  EXPECT_EQ(kResident, r.run.status);
  EXPECT_EQ(3u, count_prefix(r.transcript, "open "));
  const std::string pair = std::string(kPersonality) + " from " + blob_array_;
  const std::string size = download_size(FirmwareLayout::BlobArray);
  std::vector<std::string> want = {"STATUS=building " + pair};
  for (const std::string& n : attempt_notices(3, size)) want.push_back(n);
  want.push_back("STATUS=attempt 3 of 4: handing off identity -28108 4000 2944 2 to the driver");
  want.push_back("READY=1\nSTATUS=" + pair + ", " + size +
                 ", identity -28108 4000 2944 2, attempt 3 of 4, T s to hand-off");
  EXPECT_EQ(want, notices(listener));
}

// A failure before the hand-off ends with a notice that names the failing
// step, with the error number of the message where it has one; never
// READY=1. What the daemon prints and sends to the controller is the same
// as without a service manager.
TEST_F(DaemonUnderSim, TellsTheServiceManagerTheStepThatFailed) {
  NotifyListener listener(dir_.file("notify"));
  const std::string list = dir_.file("firmware.list");
  write_file(list, "# personality  firmware\nC1F5D,2 " + dir_.file("absent.mtprops") +
                       "\nC1F5D,9 " + blob_array_ + "\n");
  const std::string pair = std::string(kPersonality) + " from " + blob_array_;
  const std::string building = "STATUS=building " + pair;
  const std::string size = download_size(FirmwareLayout::BlobArray);
  const std::vector<std::string> normal = {kPersonality, blob_array_, syscfg_};
  // The notices of a run that got to attempt `attempt` (through its
  // identification, or only its download), then `last`.
  auto upto = [&](int attempt, bool identified, const std::string& last) {
    std::vector<std::string> out = {building};
    std::vector<std::string> steps = attempt_notices(attempt, size);
    if (!identified) steps.pop_back();
    out.insert(out.end(), steps.begin(), steps.end());
    out.push_back(last);
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> settings;
    std::vector<std::string> notices;
  };
  const Case kCases[] = {
      {"wrong number of arguments",
       {blob_array_},
       {},
       {"STATUS=usage error: 1 argument, not 2 or 3"}},
      {"firmware list that cannot be opened",
       {dir_.file("absent.list"), syscfg_},
       {},
       {"STATUS=failed opening firmware list " + dir_.file("absent.list") +
        "\nERRNO=" + std::to_string(ENOENT)}},
      {"firmware that does not build",
       {"C1F5D,9", blob_array_, syscfg_},
       {},
       {"STATUS=building C1F5D,9 from " + blob_array_,
        "STATUS=failed loading firmware: C1F5D,9 from " + blob_array_ + " did not build"}},
      {"firmware list of which no line builds",
       {list, syscfg_},
       {},
       {"STATUS=building C1F5D,9 from " + blob_array_ + " (list line 3)",
        "STATUS=failed loading firmware from " + list +
            ": 2 pairs, 1 firmware file found, none built"}},
      {"device that cannot be opened",
       normal,
       {"KZSIM_FAIL=open:1:ENOENT"},
       upto(1, false,
            "STATUS=attempt 1 of 4: failed opening /dev/kz-touch\nERRNO=" +
                std::to_string(ENOENT))},
      {"reset refused",
       normal,
       {"KZSIM_FAIL=RESET:1:EPERM"},
       upto(1, false,
            "STATUS=attempt 1 of 4: failed resetting or downloading\nERRNO=" +
                std::to_string(EPERM))},
      {"first record refused",
       normal,
       {"KZSIM_FAIL=SET_CS:3:EBUSY"},
       upto(1, false,
            "STATUS=attempt 1 of 4: failed resetting or downloading\nERRNO=" +
                std::to_string(EBUSY))},
      {"boot failure on the second attempt",
       normal,
       {"KZSIM_STATUS=5", "KZSIM_FAIL=RESET:3"},
       upto(2, false,
            "STATUS=attempt 2 of 4: failed resetting or downloading\nERRNO=" +
                std::to_string(EIO))},
      {"device that cannot be reopened",
       normal,
       {"KZSIM_STATUS=5", "KZSIM_FAIL=open:2:EACCES"},
       upto(2, false,
            "STATUS=attempt 2 of 4: failed opening /dev/kz-touch\nERRNO=" +
                std::to_string(EACCES))},
      {"four failed identifications",
       normal,
       {"KZSIM_STATUS=5"},
       upto(4, true,
            "STATUS=touch controller did not come up correctly: no identity in 4 "
            "attempts")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RunOptions alone_options;
    alone_options.env = c.settings;
    const SimRun alone = run_args(c.args, alone_options);
    RunOptions options;
    options.env = c.settings;
    options.env.push_back("NOTIFY_SOCKET=" + listener.name());
    const SimRun watched = run_args(c.args, options);
    EXPECT_EQ(1, watched.run.status);
    EXPECT_EQ(alone.run.err, watched.run.err);
    EXPECT_EQ(alone.run.out, watched.run.out);
    EXPECT_EQ(alone.transcript, watched.transcript);
    EXPECT_EQ(c.notices, notices(listener));
  }
}

// The error number is the one the message gives, also where standard
// error is open for writing only (a pipe, or a file as StandardError=file:
// opens it), on which the C library's perror can change errno.
TEST_F(DaemonUnderSim, TellsTheErrorOfTheMessageWhateverStandardErrorIs) {
  NotifyListener listener(dir_.file("notify"));
  const std::string err = dir_.file("err");
  RunOptions options;
  options.env = {"NOTIFY_SOCKET=" + listener.name(), "KZSIM_FAIL=RESET:1:EPERM"};
  const ProgramRun r =
      run_program({"/bin/sh", "-c", "err=$1; shift; exec \"$@\" 2>\"$err\"", "sh", err, "/bin/sh",
                   KZSIM_RUN, KZ_TOUCHD, kPersonality, blob_array_, syscfg_},
                  options);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(perror_text("failed resetting controller", EPERM), read_file(err));
  const std::vector<std::string> got = notices(listener);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ("STATUS=attempt 1 of 4: failed resetting or downloading\nERRNO=" +
                std::to_string(EPERM),
            got.back());
}

// The state of the test's child process, as /proc gives it ('R', 'S',
// 'Z', ...; 0 once it is gone), found the first time among all processes.
char child_state(pid_t& child) {
  if (child == 0) {
    DIR* proc = opendir("/proc");
    if (!proc) return 0;
    while (const dirent* entry = readdir(proc)) {
      const pid_t pid = std::atoi(entry->d_name);
      pid_t parent = 0;
      const std::string stat = pid > 0 ? read_file("/proc/" + std::to_string(pid) + "/stat") : "";
      const size_t end = stat.rfind(')');
      if (end != std::string::npos &&
          std::sscanf(stat.c_str() + end + 1, " %*c %d", &parent) == 1 && parent == getpid()) {
        child = pid;
        break;
      }
    }
    closedir(proc);
    if (child == 0) return 0;
  }
  const std::string stat = read_file("/proc/" + std::to_string(child) + "/stat");
  const size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() ? stat[end + 2] : 0;
}

// A run of the daemon watched from beside it, for a service manager that
// reads late. A thread reads nothing from the listener until the simulated
// device's transcript has `count` lines that start with `prefix` and the
// daemon, the test's only child, waits in the kernel (nothing else of it
// sleeps: the simulated device records its pauses without sleeping) or has
// ended; then it takes what the listener holds, which makes room. Without a
// step it never reads. A run not over after 120 s, four times the longest
// wait of a notice, is one that would wait for ever: the daemon is stopped,
// and reported stuck.
class LateReader {
 public:
  struct Step {
    std::string prefix;
    size_t count = 1;
  };

  // With `stop_first`, the daemon is stopped (SIGSTOP) and continued
  // (SIGCONT) at the step, as a debugger attaching would, and the thread
  // reads once it waits again or has ended.
  LateReader(NotifyListener& listener, std::string transcript, std::optional<Step> step,
             bool stop_first = false)
      : listener_(listener),
        transcript_(std::move(transcript)),
        step_(std::move(step)),
        stop_first_(stop_first),
        thread_([this] { watch(); }) {}
  ~LateReader() { finish(); }
  LateReader(const LateReader&) = delete;
  LateReader& operator=(const LateReader&) = delete;

  // Once the run has ended: what the thread read, then what is left.
  std::vector<std::string> finish() {
    run_ended_ = true;
    if (thread_.joinable()) thread_.join();
    std::vector<std::string> got = std::move(read_);
    for (std::string& notice : listener_.received()) got.push_back(std::move(notice));
    return got;
  }
  bool stuck() const { return stuck_; }

 private:
  bool step_reached() const {
    return count_prefix(split_lines(read_file(transcript_)), step_->prefix) >= step_->count;
  }

  void watch() {
    const auto start = std::chrono::steady_clock::now();
    pid_t child = 0;
    while (!run_ended_) {
      const char state = child_state(child);
      if (step_ && child != 0 && (state == 'S' ? step_reached() : state == 'Z' || state == 0)) {
        if (stop_first_ && state == 'S' && !stop_and_continue(child, start)) return;
        read_ = listener_.received();
        return;
      }
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(120)) {
        if (child != 0) kill(child, SIGKILL);
        stuck_ = true;
        return;
      }
      // A pause of 2 ms that the simulated device, linked into this test,
      // does not take for one of its own.
      poll(nullptr, 0, 2);
    }
  }

  // Stops the child, continues it once it is stopped, and waits until it
  // sleeps again or has ended. False when that takes past the watch's
  // 120 s.
  bool stop_and_continue(pid_t& child, std::chrono::steady_clock::time_point start) {
    auto wait_for = [&](auto done) {
      while (!done(child_state(child))) {
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(120)) {
          kill(child, SIGKILL);
          stuck_ = true;
          return false;
        }
        poll(nullptr, 0, 2);
      }
      return true;
    };
    kill(child, SIGSTOP);
    if (!wait_for([](char state) { return state == 'T' || state == 'Z' || state == 0; }))
      return false;
    kill(child, SIGCONT);
    return wait_for([](char state) { return state == 'S' || state == 'Z' || state == 0; });
  }

  NotifyListener& listener_;
  std::string transcript_;
  std::optional<Step> step_;
  bool stop_first_ = false;
  std::vector<std::string> read_;
  std::atomic<bool> run_ended_{false};
  std::atomic<bool> stuck_{false};
  std::thread thread_;
};

// The list of a bring-up that sends 12 notices when it takes all four
// attempts: its first line does not build.
std::string list_of_12_notices(const std::string& firmware) {
  return "C1F5D,9 " + firmware + "\nC1F5D,2 " + firmware + "\n";
}

// A status reader that reads nothing, as a service manager busy elsewhere,
// with room for 11 notices, what the kernel gives a socket by default
// (systemd's own takes 512): the twelfth would wait for ever. A notice that
// finds no room waits a short time for some, then is dropped: the daemon
// goes resident all the same, as without the reader, its READY=1 dropped.
TEST_F(DaemonUnderSim, GoesResidentThoughTheServiceManagerReadsNothing) {
  const std::string list = dir_.file("firmware.list");
  write_file(list, list_of_12_notices(blob_array_));
  const std::vector<std::string> args = {list, syscfg_};
  RunOptions options;
  options.env = {"KZSIM_STATUS=5,5,5,0"};
  const SimRun alone = run_args(args, options);
  ASSERT_EQ(kResident, alone.run.status);

  NotifyListener listener(dir_.file("notify"));
  listener.fill(11);
  options.env.push_back("NOTIFY_SOCKET=" + listener.name());
  LateReader never(listener, dir_.file("run.transcript"), std::nullopt);
  const SimRun watched = run_args(args, options);
  const std::vector<std::string> got = notices(never.finish());
  EXPECT_FALSE(never.stuck());
  EXPECT_EQ(kResident, watched.run.status);
  EXPECT_EQ(alone.run.err, watched.run.err);
  EXPECT_EQ(alone.transcript, watched.transcript);
  const std::string size = download_size(FirmwareLayout::BlobArray);
  std::vector<std::string> want = {"STATUS=building C1F5D,9 from " + blob_array_ + " (list line 1)",
                                   "STATUS=building C1F5D,2 from " + blob_array_ +
                                       " (list line 2)"};
  for (const std::string& n : attempt_notices(4, size)) want.push_back(n);
  want.push_back("STATUS=attempt 4 of 4: handing off identity -28108 4000 2944 2 to the driver");
  EXPECT_EQ(want, got);
}

// A status reader that starts reading only once the daemon waits for it to
// make room for the last notice still gets that notice: READY=1 after the
// hand-off, or the failure's. The notices before it that found no room
// were dropped; nothing else changes.
TEST_F(DaemonUnderSim, TellsAServiceManagerThatReadsLateTheLastNotice) {
  const std::string size = download_size(FirmwareLayout::BlobArray);
  const std::string identity = "identity -28108 4000 2944 2";
  const std::string twelve = dir_.file("twelve.list");
  write_file(twelve, list_of_12_notices(blob_array_));
  // Eleven lines that do not build, then one that does.
  const std::string eleven = dir_.file("eleven.list");
  std::string lines;
  for (int k = 0; k < 11; ++k) lines += "C1F5D,9 " + blob_array_ + "\n";
  write_file(eleven, lines + "C1F5D,2 " + blob_array_ + "\n");

  std::vector<std::string> all_twelve = {
      "STATUS=building C1F5D,9 from " + blob_array_ + " (list line 1)",
      "STATUS=building C1F5D,2 from " + blob_array_ + " (list line 2)"};
  for (const std::string& n : attempt_notices(4, size)) all_twelve.push_back(n);
  all_twelve.push_back("STATUS=attempt 4 of 4: handing off " + identity + " to the driver");
  all_twelve.push_back("READY=1\nSTATUS=C1F5D,2 from " + blob_array_ + " (list line 2), " + size +
                       ", " + identity + ", attempt 4 of 4, T s to hand-off");
  // The first eleven lines' notices fill the queue; those of the twelfth
  // line, of its download and of its hand-off find no room.
  std::vector<std::string> eleven_lines;
  for (int k = 1; k <= 11; ++k) {
    eleven_lines.push_back("STATUS=building C1F5D,9 from " + blob_array_ + " (list line " +
                           std::to_string(k) + ")");
  }
  eleven_lines.push_back("READY=1\nSTATUS=C1F5D,2 from " + blob_array_ + " (list line 12), " +
                         size + ", " + identity + ", attempt 1 of 4, T s to hand-off");
  std::vector<std::string> four_failures = {"STATUS=building C1F5D,2 from " + blob_array_};
  for (const std::string& n : attempt_notices(4, size)) four_failures.push_back(n);
  four_failures.push_back(
      "STATUS=touch controller did not come up correctly: no identity in 4 attempts");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> settings;
    size_t room;  // in the reader's queue before it is full
    LateReader::Step step;
    int status;
    std::vector<std::string> notices;
  };
  const Case kCases[] = {
      {"12 notices, READY=1 the twelfth",
       {twelve, syscfg_},
       {"KZSIM_STATUS=5,5,5,0"},
       11,
       {"ioctl START"},
       kResident,
       all_twelve},
      {"a list of 11 lines that do not build",
       {eleven, syscfg_},
       {},
       11,
       {"ioctl START"},
       kResident,
       eleven_lines},
      {"four failed identifications, the failure's notice the tenth",
       {kPersonality, blob_array_, syscfg_},
       {"KZSIM_STATUS=5"},
       9,
       {"open /dev/kz-touch", 4},
       1,
       four_failures},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.env = c.settings;
    const SimRun alone = run_args(c.args, options);
    NotifyListener listener(dir_.file("notify"));
    listener.fill(c.room);
    options.env.push_back("NOTIFY_SOCKET=" + listener.name());
    LateReader late(listener, dir_.file("run.transcript"), c.step);
    const SimRun watched = run_args(c.args, options);
    const std::vector<std::string> got = notices(late.finish());
    EXPECT_FALSE(late.stuck());
    EXPECT_EQ(c.status, watched.run.status);
    EXPECT_EQ(alone.run.status, watched.run.status);
    EXPECT_EQ(alone.run.err, watched.run.err);
    EXPECT_EQ(alone.transcript, watched.transcript);
    EXPECT_EQ(c.notices, got);
  }
}

// A daemon stopped and continued while its last notice waits for room in
// the reader's queue (SIGSTOP and SIGCONT, or a debugger attaching) still
// sends it once there is room: the interrupted send is sent again within
// the notice's wait. Without READY=1 a service manager would stop a
// working daemon at its start time-out.
TEST_F(DaemonUnderSim, TellsTheLastNoticeThoughStoppedWhileItWaits) {
  const std::string size = download_size(FirmwareLayout::BlobArray);
  const std::string pair = std::string(kPersonality) + " from " + blob_array_;
  std::vector<std::string> ready = {"STATUS=building " + pair};
  for (const std::string& n : attempt_notices(1, size)) ready.push_back(n);
  ready.push_back("STATUS=attempt 1 of 4: handing off identity -28108 4000 2944 2 to the driver");
  ready.push_back("READY=1\nSTATUS=" + pair + ", " + size +
                  ", identity -28108 4000 2944 2, attempt 1 of 4, T s to hand-off");
  std::vector<std::string> failure = {"STATUS=building " + pair};
  for (const std::string& n : attempt_notices(4, size)) failure.push_back(n);
  failure.push_back("STATUS=touch controller did not come up correctly: no identity in 4 attempts");
  struct Case {
    const char* name;
    std::vector<std::string> settings;
    LateReader::Step step;
    int status;
    std::vector<std::string> notices;
  };
  const Case kCases[] = {
      {"READY=1", {}, {"ioctl START"}, kResident, ready},
      {"the failure's notice", {"KZSIM_STATUS=5"}, {"open /dev/kz-touch", 4}, 1, failure},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.env = c.settings;
    NotifyListener listener(dir_.file("notify"));
    // Room for every notice but the last.
    listener.fill(c.notices.size() - 1);
    options.env.push_back("NOTIFY_SOCKET=" + listener.name());
    LateReader late(listener, dir_.file("run.transcript"), c.step, true);
    const SimRun watched = run(FirmwareLayout::BlobArray, options.env);
    const std::vector<std::string> got = notices(late.finish());
    EXPECT_FALSE(late.stuck());
    EXPECT_EQ(c.status, watched.run.status);
    EXPECT_EQ(c.notices, got);
  }
}

// A reader that stops reading holds the run up once, not at every notice:
// once a status notice has waited its 0.1 s for room and been dropped, the
// run's later status notices do not wait, so that a list of many lines that
// do not build (a notice each) costs no more waiting than one. The last
// notice still waits for room: the reader, reading again once the daemon
// waits for it, gets READY=1. Counted by the times the daemon gave up the
// processor to wait (each notice that waits its 0.1 s is one), against a
// run without the reader.
TEST_F(DaemonUnderSim, WaitsOnAReaderThatStopsReadingOnceARun) {
  constexpr int kLines = 200;
  const PersonalityFirmware tiny{.personality = kPersonality, .images = {made_up_image(16, 6)}};
  const std::string other = dir_.file("tiny.mtprops");
  write_file(other, firmware_plist_text(std::span(&tiny, 1)));
  const std::string list = dir_.file("firmware.list");
  std::string lines;
  for (int k = 0; k < kLines; ++k) lines += "C1F5D,9 " + other + "\n";
  write_file(list, lines + "C1F5D,2 " + blob_array_ + "\n");
  const std::vector<std::string> args = {list, syscfg_};
  const SimRun alone = run_args(args, {});
  ASSERT_EQ(kResident, alone.run.status);

  NotifyListener listener(dir_.file("notify"));
  listener.fill(3);
  RunOptions options;
  options.env = {"NOTIFY_SOCKET=" + listener.name()};
  LateReader late(listener, dir_.file("run.transcript"), LateReader::Step{"ioctl START"});
  const SimRun watched = run_args(args, options);
  const std::vector<std::string> got = notices(late.finish());
  EXPECT_FALSE(late.stuck());
  EXPECT_EQ(kResident, watched.run.status);
  EXPECT_EQ(alone.run.err, watched.run.err);
  EXPECT_EQ(alone.transcript, watched.transcript);
  std::vector<std::string> want;
  for (int k = 1; k <= 3; ++k) {
    want.push_back("STATUS=building C1F5D,9 from " + other + " (list line " + std::to_string(k) +
                   ")");
  }
  want.push_back("READY=1\nSTATUS=C1F5D,2 from " + blob_array_ + " (list line " +
                 std::to_string(kLines + 1) + "), " + download_size(FirmwareLayout::BlobArray) +
                 ", identity -28108 4000 2944 2, attempt 1 of 4, T s to hand-off");
  EXPECT_EQ(want, got);
  // Waiting at every notice would be kLines waits more.
  EXPECT_LT(watched.run.waits, alone.run.waits + kLines / 2)
      << "alone " << alone.run.waits << ", watched " << watched.run.waits;
}

// Each notice goes out through a socket of its own, closed before the
// next: however many notices a run sends, the device is opened with the
// descriptor number of a run that sends none (a list of 1,000 lines that
// do not build would otherwise use up the descriptors before it).
TEST_F(DaemonUnderSim, HoldsNoMoreDescriptorsAfterManyNoticesThanAfterNone) {
  // Forty lines that do not build, one notice each, then one that does.
  const std::string list = dir_.file("firmware.list");
  std::string lines;
  for (int k = 0; k < 40; ++k) lines += "C1F5D,9 " + blob_array_ + "\n";
  write_file(list, lines + "C1F5D,2 " + blob_array_ + "\n");
  const std::vector<std::string> args = {list, syscfg_};
  // The descriptor of each open of the device, as the transcript has it.
  auto device_descriptors = [&] {
    std::vector<std::string> out;
    for (const std::string& line : split_lines(read_file(dir_.file("run.transcript")))) {
      if (line.starts_with("open /dev/kz-touch")) out.push_back(line);
    }
    return out;
  };
  // Two attempts, so that the device is opened after notices of the
  // bring-up too.
  RunOptions options;
  options.env = {"KZSIM_STATUS=5,0"};
  const SimRun alone = run_args(args, options);
  ASSERT_EQ(kResident, alone.run.status);
  const std::vector<std::string> none = device_descriptors();
  ASSERT_EQ(2u, none.size());

  NotifyListener listener(dir_.file("notify"));
  struct Case {
    const char* name;
    std::string socket;
    bool taken;  // the notices go out
  };
  const Case kCases[] = {
      {"a listener that reads them as they come", listener.name(), true},
      {"a socket that is not there", dir_.file("absent"), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RunOptions watched_options = options;
    watched_options.env.push_back("NOTIFY_SOCKET=" + c.socket);
    // The listener's notices are read as they come, so that none waits.
    std::atomic<bool> ended{false};
    std::vector<std::string> got;
    std::thread reader([&] {
      while (!ended) {
        for (std::string& notice : listener.received()) got.push_back(std::move(notice));
        poll(nullptr, 0, 1);
      }
    });
    const SimRun watched = run_args(args, watched_options);
    ended = true;
    reader.join();
    for (std::string& notice : listener.received()) got.push_back(std::move(notice));
    EXPECT_EQ(kResident, watched.run.status);
    EXPECT_EQ(none, device_descriptors());
    // The last notice too went out, or none did.
    EXPECT_EQ(c.taken, !got.empty() && got.back().starts_with("READY=1\n"));
  }
}

// The lines that tell the course of a run across attempts.
std::vector<std::string> milestones(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    if (line.starts_with("open ") || line.starts_with("close ") || line.starts_with("sleep ") ||
        line.starts_with("ioctl START") || line.starts_with("ioctl SET_DEVICE_INFO") ||
        line.starts_with("end ") || line == "usleep 50000")
      out.push_back(line);
  }
  return out;
}

TEST_F(DaemonUnderSim, RetriesIdentificationOnFreshDescriptors) {
  const std::string open = "open /dev/kz-touch O_RDWR = FD";
  const std::vector<std::string> failed_attempt = {open, "usleep 50000", "close FD = 0", "sleep 1"};
  std::vector<std::string> three_failures;
  for (int i = 0; i < 3; ++i)
    three_failures.insert(three_failures.end(), failed_attempt.begin(), failed_attempt.end());

  struct Case {
    const char* name;
    std::vector<std::string> settings;
    int status;
    std::string err;
    std::vector<std::string> milestones;
    size_t resets, downloads;
  };
  std::vector<std::string> fourth_succeeds = three_failures;
  for (const char* line : {"open /dev/kz-touch O_RDWR = FD", "usleep 50000",
                           "ioctl SET_DEVICE_INFO -28108 4000 2944 2 = 0", "ioctl START = 0",
                           "sleep 60", "end resident 86"})
    fourth_succeeds.push_back(line);
  std::vector<std::string> four_failures = three_failures;
  four_failures.insert(four_failures.end(), {open, "usleep 50000", "close FD = 0"});
  const Case kCases[] = {
      {"three failed identifications, then one that works",
       {"KZSIM_STATUS=5,5,5,0"},
       kResident,
       "",
       fourth_succeeds,
       8,
       4},
      {"four failed identifications",
       {"KZSIM_STATUS=5"},
       1,
       "touch controller did not come up correctly\n",
       four_failures,
       8,
       4},
      {"boot failure on the second attempt",
       {"KZSIM_STATUS=5", "KZSIM_FAIL=RESET:3"},
       1,
       perror_text("failed resetting controller"),
       {open, "usleep 50000", "close FD = 0", "sleep 1", open, "close FD = 0"},
       3,
       1},
      {"device that cannot be opened",
       {"KZSIM_FAIL=open:1:ENOENT"},
       1,
       perror_text("failed opening /dev/kz-touch", ENOENT),
       {"open /dev/kz-touch O_RDWR = -1 ENOENT injected"},
       0,
       0},
      {"device that cannot be reopened",
       {"KZSIM_STATUS=5", "KZSIM_FAIL=open:2:EACCES"},
       1,
       perror_text("failed opening /dev/kz-touch", EACCES),
       {open, "usleep 50000", "close FD = 0", "sleep 1",
        "open /dev/kz-touch O_RDWR = -1 EACCES injected"},
       2,
       1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const SimRun r = run(FirmwareLayout::BlobArray, c.settings);
    EXPECT_EQ(c.status, r.run.status);
    EXPECT_EQ(c.err, r.run.err);
    EXPECT_EQ(c.milestones, milestones(r.transcript));
    // Each attempt resets the controller twice and sends the whole
    // download; 7232 bytes is the last chunk of its largest image.
    EXPECT_EQ(c.resets, count_prefix(r.transcript, "ioctl RESET"));
    EXPECT_EQ(c.downloads, count_prefix(r.transcript, "write 7232 "));
  }
}

// A fault at each step: the step's message, and the end the daemon comes
// to. Steps are found by their place in a clean run.
TEST_F(DaemonUnderSim, FaultAtEachStepEndsAsItShould) {
  const std::vector<std::string> clean = run(FirmwareLayout::BlobArray).transcript;
  // The number of the call (1-based, counted per operation) that made the
  // first line starting with `prefix`.
  auto call_of = [&](const char* op, const std::string& prefix) {
    size_t n = 0;
    for (const std::string& line : clean) {
      if (line.starts_with(op)) ++n;
      if (line.starts_with(prefix)) return std::to_string(n);
    }
    ADD_FAILURE() << "no line " << prefix;
    return std::string("0");
  };
  const std::string first_block = call_of("write ", "write 16384 ");
  const std::string first_poll = call_of("write ", "write 2 1A A1");
  const std::string prelude = call_of("write ", "write 16 EE 00");
  const std::string query = call_of("write ", "write 16 E3 D9");
  const std::string long_read = call_of("write ", "write 21 ");
  const std::string hand_off = call_of("write ", "write 16 E4 AF");

  struct Case {
    std::string fault;
    int status;
    std::string err;
  };
  const Case kCases[] = {
      {"RESET:1", 1, perror_text("failed resetting controller")},
      {"write:1", 1, perror_text("failed writing command")},
      {"read:1", 1, perror_text("failed reading result")},
      {"ENABLE_IRQ:1", 1, perror_text("failed enabling IRQ")},
      {"RESET:2", 1, perror_text("failed resetting controller")},
      // Only reported: the boot goes on.
      {"WAIT_BOOT_IRQ:1:ETIMEDOUT", kResident,
       perror_text("failed waiting for boot IRQ", ETIMEDOUT)},
      {"SET_CS:1", 1, perror_text("failed asserting CS#")},
      {"write:2", 1, perror_text("failed writing command")},
      {"read:2:EINVAL", 1, perror_text("failed reading result", EINVAL)},
      {"SET_CS:2", 1, perror_text("failed deasserting CS#")},
      {"SET_CS:3", 1, perror_text("failed asserting CS#")},  // the first record
      {"write:" + first_block, 1, perror_text("failed writing data block")},
      {"read:" + first_block, 1, perror_text("failed reading result")},
      {"write:" + first_poll, 1, perror_text("failed writing data block")},
      {"read:" + first_poll, 1, perror_text("failed reading result")},
      // The prelude's failure is only reported.
      {"write:" + prelude, kResident, perror_text("failed writing command")},
      // Identification failures are retried: the second attempt works.
      {"write:" + query, kResident, perror_text("failed writing command")},
      {"read:" + query, kResident, perror_text("failed reading result")},
      {"write:" + long_read + ":EBUSY", kResident, perror_text("failed writing command", EBUSY)},
      // Hand-off failures are ignored; the daemon goes resident.
      {"SET_DEVICE_INFO:1", kResident, ""},
      {"START:1", kResident, ""},
      {"write:" + hand_off, kResident, perror_text("failed writing command")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.fault);
    const SimRun r = run(FirmwareLayout::BlobArray, {"KZSIM_FAIL=" + c.fault});
    EXPECT_EQ(c.status, r.run.status);
    EXPECT_EQ(c.err, r.run.err);
  }
}

// Fills the FIFO at `path` with `bytes` for the first reader that opens it,
// then with up to `more` zero bytes as long as the reader takes them, then
// closes it.
class FifoWriter {
 public:
  // A reader that goes away early is a failed write, not the end of the
  // tests.
  FifoWriter(std::string path, std::string bytes, size_t more = 0)
      : path_(std::move(path)),
        bytes_(std::move(bytes)),
        more_(more),
        pipe_signal_(signal(SIGPIPE, SIG_IGN)),
        thread_([this] { serve(); }) {}
  ~FifoWriter() {
    stop_ = true;
    // Releases the writer if no reader came; it then sees the stop. A writer
    // still in a write that the run's reader left (it had not yet seen that
    // reader go) finds this one instead: it is read to the end, so that the
    // write returns and the writer closes.
    const int reader = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader >= 0) {
      drain(reader);
      close(reader);
    }
    thread_.join();
    signal(SIGPIPE, pipe_signal_);
  }

 private:
  // Reads `reader` until the writer thread has ended: a write in progress
  // then completes, and the writer closes.
  void drain(int reader) {
    char sink[64 * 1024];
    for (;;) {
      const ssize_t n = read(reader, sink, sizeof sink);
      if (n > 0) continue;
      if (done_) return;
      // Empty with the writer there (EAGAIN): wait for its bytes; with no
      // writer yet (0): let it open and see the stop.
      pollfd wait{.fd = reader, .events = POLLIN, .revents = 0};
      poll(n < 0 ? &wait : nullptr, n < 0 ? 1 : 0, 10);
    }
  }

  void serve() {
    struct Done {
      std::atomic<bool>& done;
      ~Done() { done = true; }
    } finished{done_};
    const int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    if (!stop_ && write(fd, bytes_.data(), bytes_.size()) != static_cast<ssize_t>(bytes_.size()))
      ADD_FAILURE() << "short write to the FIFO";
    // The reader that has what it needs closes its end: the write fails.
    const std::string zeros(64 * 1024, '\0');
    for (size_t left = more_; left > 0 && !stop_;) {
      const ssize_t n = write(fd, zeros.data(), std::min(left, zeros.size()));
      if (n <= 0) break;
      left -= static_cast<size_t>(n);
    }
    close(fd);
  }

  std::string path_, bytes_;
  size_t more_;
  sighandler_t pipe_signal_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Whatever the SysCfg path names, the daemon holds no more memory than it
// reads, and says and ends as it always has. Its read buffer is as large
// as the header declares, at most 0xFFFFFFFF bytes (a pipe, a folder on
// most file systems, a disk: whatever end position the stream claims,
// taken in 64 bits), so made present ahead of the read it would take
// 4 GiB. What it reads is the image, the header first, then as far as the
// header declares: a valid image at the start of a larger path (a whole
// disk named in place of its partition, of 3 GiB to 8 GiB + 512 bytes; a
// FIFO whose writer goes on) brings the controller up as the image alone
// does. The firmware reads the SysCfg path once (one
// calibration load), so a FIFO filled once serves it.
TEST_F(DaemonUnderSim, HoldsOnlyWhatItReadsWhateverTheSyscfgPath) {
  // Far above a bring-up's peak (a few MiB) and far below 4 GiB. The ARM64
  // build's tests run under qemu, whose own bookkeeping for the guest's
  // 4 GiB mapping, touched or not, adds about 25 MiB (and which ignores the
  // request to make pages present, so the fault cannot show there).
#if defined(__aarch64__)
  constexpr long kBoundKib = 128 * 1024;
#else
  constexpr long kBoundKib = 64 * 1024;
#endif
  const PersonalityFirmware one_read{.personality = kPersonality,
                                     .images = {made_up_image(4096, 5)},
                                     .config = sample_firmware_config()};
  const std::string firmware = dir_.file("one-read.mtprops");
  write_file(firmware, firmware_plist_text(std::span(&one_read, 1)));

  const std::string folder = dir_.file("folder");
  ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
  const std::string fifo = dir_.file("fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const std::string empty = dir_.file("empty.img");
  write_file(empty, "");
  // 4 GiB + 30 bytes, holes but for a header that declares 30 bytes and no
  // entries: those 30 bytes are what is read.
  const std::string sparse = dir_.file("sparse.img");
  SyscfgImage header;
  header.image_size = 30;
  const std::vector<uint8_t> header_bytes = build_syscfg(header);
  write_file(sparse, std::string(header_bytes.begin(), header_bytes.end()));
  ASSERT_EQ(0, truncate(sparse.c_str(), (off_t{1} << 32) + 30));
  // The valid image, then holes up to 3 GiB: a whole disk.
  const std::string disk = dir_.file("disk.img");
  write_file(disk, syscfg_bytes_);
  ASSERT_EQ(0, truncate(disk.c_str(), off_t{3} << 30));
  // The same up to 4 GiB and 8 GiB + 512 bytes, whose ends cut to 32 bits
  // would read as 0 and 512.
  const std::string disk_4g = dir_.file("disk-4g.img");
  write_file(disk_4g, syscfg_bytes_);
  ASSERT_EQ(0, truncate(disk_4g.c_str(), off_t{4} << 30));
  const std::string disk_8g = dir_.file("disk-8g.img");
  write_file(disk_8g, syscfg_bytes_);
  ASSERT_EQ(0, truncate(disk_8g.c_str(), (off_t{8} << 30) + 512));

  const std::string no_calibration =
      "Calibration sequence provider unavailable (multi-touch-calibration).\n"
      "failed loading firmware\n";
  const std::string too_small = "SysCfg too small for header.\n" + no_calibration;
  struct Case {
    const char* name;
    std::string path;
    int status;
    std::string err;
    size_t fifo_more = 0;  // zero bytes the FIFO's writer offers after the image
  };
  const Case kCases[] = {
      {"folder", folder, 1, too_small},
      {"FIFO filled once", fifo, kResident, ""},
      {"FIFO whose writer goes on for 256 MiB", fifo, kResident, "", size_t{256} << 20},
      {"/dev/null", "/dev/null", 1, too_small},
      {"/dev/zero", "/dev/zero", 1, "SysCfg header magic value incorrect.\n" + no_calibration},
      {"empty file", empty, 1, too_small},
      {"sparse, 4 GiB + 30", sparse, 1, no_calibration},
      {"valid image, then holes to 3 GiB", disk, kResident, ""},
      {"valid image, then holes to 4 GiB", disk_4g, kResident, ""},
      {"valid image, then holes to 8 GiB + 512", disk_8g, kResident, ""},
      {"valid image", syscfg_, kResident, ""},
  };
  RunOptions options;
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer marks a freed block in its shadow, an eighth of the
  // block's size: 512 MiB written for a 4 GiB buffer that was never
  // touched, and 25 s per run. That is the sanitizer's own memory, left out.
  options.env.push_back(with_inherited_option("ASAN_OPTIONS", "poison_heap=0"));
#endif
  // A bring-up goes as with the image alone, exchange by exchange.
  const SimRun alone = run_with(firmware, syscfg_, options);
  ASSERT_EQ(kResident, alone.run.status);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<FifoWriter> writer;
    if (c.path == fifo) writer.emplace(fifo, syscfg_bytes_, c.fifo_more);
    const SimRun r = run_with(firmware, c.path, options);
    writer.reset();
    EXPECT_EQ(c.status, r.run.status);
    EXPECT_EQ(c.err, r.run.err);
    if (c.status == kResident) {
      EXPECT_EQ(alone.transcript, r.transcript);
    }
    EXPECT_LT(r.run.peak_rss_kib, kBoundKib);
  }
}

// Started with standard input, output or error closed, one or more of
// them, the daemon keeps the device off those numbers: what it prints never
// reaches the controller. So it does in a /dev without /dev/null (a mount
// namespace of the run's own, with an empty /dev). The run ends in a failed
// boot wait, reported on standard error (closed or not), so that something
// is printed after the device is open.
TEST_F(DaemonUnderSim, KeepsTheDeviceOffClosedStandardDescriptors) {
  const std::vector<std::string> settings = {"KZSIM_FAIL=WAIT_BOOT_IRQ:1:ETIMEDOUT"};
  const SimRun normal = run(FirmwareLayout::BlobArray, settings);
  ASSERT_EQ(kResident, normal.run.status);
  ASSERT_EQ(perror_text("failed waiting for boot IRQ", ETIMEDOUT), normal.run.err);
  const std::vector<std::string> no_dev_null = {
      "/usr/bin/unshare",
      "--mount",
      "/bin/sh",
      "-c",
      "mount -t tmpfs none /dev && ! test -e /dev/null && exec \"$@\"",
      "sh"};
  struct Case {
    const char* name;
    std::vector<int> closed;
    bool without_dev_null = false;
  };
  const Case kCases[] = {
      {"standard input", {0}},
      {"standard output", {1}},
      {"standard error", {2}},
      {"standard input and error", {0, 2}},
      {"all three", {0, 1, 2}},
      // Needs root and mount namespaces; the last rows.
      {"standard input, no /dev/null", {0}, true},
      {"standard input and error, no /dev/null", {0, 2}, true},
      {"all three, no /dev/null", {0, 1, 2}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.env = settings;
    options.closed = c.closed;
    std::vector<std::string> prefix;
    if (c.without_dev_null) {
      std::vector<std::string> probe = no_dev_null;
      probe.push_back("/bin/true");
      if (geteuid() != 0 || run_program(probe).status != 0)
        MACHINE_SKIP() << "no mount namespace with an empty /dev for this user: \"" << c.name
                       << "\" and the rows after it not run";
      prefix = no_dev_null;
    }
    const std::string transcript = dir_.file("run.transcript");
    const SimRun r = run_with(firmware(FirmwareLayout::BlobArray), syscfg_, options, prefix);
    const bool err_closed = std::find(c.closed.begin(), c.closed.end(), 2) != c.closed.end();
    EXPECT_EQ(kResident, r.run.status);
    EXPECT_EQ(err_closed ? "" : normal.run.err, r.run.err);
    // Every open of the device, as the transcript has it before the
    // numbers are hidden.
    for (const std::string& line : split_lines(read_file(transcript))) {
      if (!line.starts_with("open /dev/kz-touch")) continue;
      const int opened = std::atoi(line.substr(line.rfind(" = ") + 3).c_str());
      EXPECT_GT(opened, 2) << line;
    }
    EXPECT_EQ(normal.transcript, r.transcript);
  }
}

// Every malloc, calloc and realloc of a run made to fail in turn (the C
// library's, the XML library's, and the simulated device's own): the
// daemon goes resident after sending exactly what it sends when none
// fails, or ends with status 1 after "failed loading firmware", the device
// never opened. Never another download: the XML library goes on without a
// copy it could not make (the text of an address, and the calibration
// goes to 0xFFFFFFFF), and the loader must not; nor does the firmware list
// go on to its next line when memory ran out on one. Where the library itself
// crashes for want of memory, the run is passed over: that is the
// library's. The images are small, so that the run's allocations are
// mostly those of the documents' structure.
TEST_F(DaemonUnderSim, SendsItsDownloadOrNothingWhereverMallocFails) {
  if (!allocation_failures_reach_programs())
    GTEST_SKIP() << "the sanitizer's allocator comes before a preloaded one";
  FirmwareConfig config;
  config.calibration = {{0x10009000, "multi-touch-calibration"}, {0x1000A000, "orb-gap-cal"}};
  config.boot = {boot_write(0x10003060, 0xFFFFFFFF, 0x17D3), boot_request_calibration(),
                 boot_write(0x10003518, 0xFFFF, 1)};
  const PersonalityFirmware small{.personality = kPersonality,
                                  .images = {made_up_image(100, 1), made_up_image(200, 2)},
                                  .config = config};
  const std::string firmware = dir_.file("small.mtprops");
  write_file(firmware, firmware_plist_text(std::span(&small, 1)));
  // A list whose second line builds another download: memory that runs out
  // on the first line must not send the second's.
  PersonalityFirmware other = small;
  other.images = {made_up_image(300, 3)};
  const std::string other_firmware = dir_.file("other.mtprops");
  write_file(other_firmware, firmware_plist_text(std::span(&other, 1)));
  const std::string list = dir_.file("firmware.list");
  write_file(list, std::string(kPersonality) + " " + firmware + "\n" + kPersonality + " " +
                       other_firmware + "\n");
  const std::string transcript = dir_.file("malloc.transcript");
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{KZ_TOUCHD, kPersonality, firmware, syscfg_},
        {KZ_TOUCHD, list, syscfg_}}) {
    SCOPED_TRACE(argv[1]);
    // The run with malloc `failing` (0: none), and what the device saw.
    auto run_failing = [&](int64_t failing, int64_t* count) {
      std::remove(transcript.c_str());
      RunOptions options;
      options.env = {"LD_PRELOAD=" KZSIM_LIBRARY, "KZSIM_TRANSCRIPT=" + transcript};
      const AllocationFailureRun run =
          run_with_allocation_failure(argv, AllocationKind::Malloc, failing, options, count);
      return std::pair(run, normalized(without_readback(split_lines(read_file(transcript)))));
    };
    int64_t count = 0;
    const auto [normal, sent] = run_failing(0, &count);
    ASSERT_EQ(kResident, normal.status) << normal.err;
    ASSERT_GT(sent.size(), 10u);
    ASSERT_GT(count, 0);
    for (int64_t failing = 1; failing <= count; ++failing) {
      SCOPED_TRACE(failing);
      const auto [r, seen] = run_failing(failing, nullptr);
      if (r.crashed_inside_xml_library()) continue;
      if (r.status == kResident) {
        EXPECT_EQ(sent, seen);
        continue;
      }
      EXPECT_EQ(1, r.status) << r.crash_site;
      EXPECT_TRUE(r.err.ends_with("failed loading firmware\n") ||
                  r.err.ends_with("failed opening firmware list\n"))
          << r.err;
      EXPECT_EQ(std::vector<std::string>{}, seen);
    }
  }
}

// Started with standard input closed, in a /dev without /dev/null and with
// no descriptor to spare past 2 (so that nothing can stand in for standard
// input), the daemon gets the device as descriptor 0: a good descriptor
// like any other, the run as it always is, nothing printed. The simulated
// device cannot open its transcript there (it keeps its files off 0, 1 and
// 2), so the summary on standard output tells the run.
TEST_F(DaemonUnderSim, TakesTheDeviceAsDescriptorZeroWhenNothingElseIsLeft) {
#if defined(__SANITIZE_ADDRESS__)
  // With no descriptor past 2 the sanitizer's runtime spins before main,
  // whatever the program (measured: the daemon with no arguments).
  GTEST_SKIP() << "the sanitizer's runtime needs descriptors of its own";
#endif
  RunOptions normal_options;
  normal_options.env = {"KZSIM_SUMMARY=-"};
  const ProgramRun normal = run_program(
      {"/bin/sh", KZSIM_RUN, KZ_TOUCHD, kPersonality, blob_array_, syscfg_}, normal_options);
  ASSERT_EQ(kResident, normal.status);
  const std::vector<std::string> probe = {"/usr/bin/unshare",
                                          "--mount",
                                          "/bin/sh",
                                          "-c",
                                          "mount -t tmpfs none /dev && ! test -e /dev/null",
                                          "sh"};
  if (geteuid() != 0 || run_program(probe).status != 0)
    MACHINE_SKIP() << "no mount namespace with an empty /dev for this user";
  RunOptions options = normal_options;
  options.closed = {0};
  // The simulated device's preloading, as kzsim-run does it, from a shell
  // that reads no script: under the limit a shell could not open one.
  const ProgramRun r = run_program(
      {"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
       "mount -t tmpfs none /dev && ! test -e /dev/null && script=$(cat \"$1\") && shift && "
       "ulimit -n 3 && exec /bin/sh -c \"$script\" kzsim-run \"$@\"",
       "sh", KZSIM_RUN, KZ_TOUCHD, kPersonality, blob_array_, syscfg_},
      options);
  EXPECT_EQ(kResident, r.status);
  EXPECT_EQ("", r.err);
  EXPECT_NE(std::string::npos, r.out.find("attempt 1: open /dev/kz-touch O_RDWR = 0\n")) << r.out;
  // The same summary but for the descriptor's number.
  static const std::regex kDescriptor("O_RDWR = [0-9]+");
  EXPECT_EQ(std::regex_replace(normal.out, kDescriptor, "O_RDWR = FD"),
            std::regex_replace(r.out, kDescriptor, "O_RDWR = FD"));
}

}  // namespace
