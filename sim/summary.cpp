/*
 * Retells a list of events as text in one pass. run hands the events to on_request, on_transfer
 * and on_pause, which gather the transfers made while CS# is held into a Group; when CS# is
 * released, end_group reads that Group according to the phase. A reset starts Handshake, the first
 * exchange under CS# after the boot wait leads to Download, and a long pause with CS# free leads
 * on to Identify. Groups keep pointers into the event list, which has to stay unchanged until run
 * returns.
 */
#include "sim/summary.h"

#include <cinttypes>
#include <cstdio>
#include <optional>

namespace kzsim {

namespace {

enum class Phase { Idle, Handshake, Download, Identify };

// One write group of the download. length and chunks count the bytes asked for, while first holds
// what the event shows, so for a long record it can be far shorter than length.
struct Record {
  uint64_t length = 0;
  std::vector<uint64_t> chunks;
  std::vector<uint8_t> first;  // shown bytes of the first chunk
  bool polled = false;
};

// The writes and reads of one exchange under CS#.
struct Group {
  std::vector<const Event*> writes;
  std::vector<const Event*> reads;
};

// Clips at the end of bytes. Comparing i - from with count, rather than i with from + count, keeps
// the default SIZE_MAX from wrapping.
std::string hex(const std::vector<uint8_t>& bytes, size_t from = 0, size_t count = SIZE_MAX) {
  std::string out;
  char cell[4];
  for (size_t i = from; i < bytes.size() && i - from < count; ++i) {
    std::snprintf(cell, sizeof cell, out.empty() ? "%02X" : " %02X", bytes[i]);
    out += cell;
  }
  return out;
}

// High byte first: 96 00 gives 0x9600. The caller has to make sure that at + 1 lies inside b.
uint16_t be16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

// Controller records keep 32-bit values as two halves, bits 0-15 first.
uint32_t halves(const std::vector<uint8_t>& b, size_t at) {
  // 96 00 10 00 gives 0x9600 | 0x1000 << 16, that is 0x10009600.
  return be16(b, at) | static_cast<uint32_t>(be16(b, at + 2)) << 16;
}

bool starts_with(const std::vector<uint8_t>& b, std::initializer_list<uint8_t> prefix) {
  if (b.size() < prefix.size()) return false;
  size_t i = 0;
  for (uint8_t p : prefix)
    if (b[i++] != p) return false;
  return true;
}

// Goes by the leading bytes, and by the length where two kinds begin alike: 1A A1 18 E1 is an
// opening at 4 bytes and a fill at 16. The b.size() tests are needed besides r.length because b
// holds just the shown bytes, and the fields are read from there.
std::string guess_kind(const Record& r) {
  const std::vector<uint8_t>& b = r.first;
  char text[128];
  if (starts_with(b, {0x18, 0xE1, 0x30, 0x01}) && b.size() >= 12) {
    std::snprintf(text, sizeof text, "memory write, %u words to 0x%08" PRIX32, be16(b, 4),
                  halves(b, 6));
    return text;
  }
  if (starts_with(b, {0x1E, 0x33}) && r.length == 16 && b.size() >= 14) {
    std::snprintf(text, sizeof text,
                  "masked write to 0x%08" PRIX32 ", mask 0x%08" PRIX32 ", value 0x%08" PRIX32,
                  halves(b, 2), halves(b, 6), halves(b, 10));
    return text;
  }
  if (r.length == 2 && starts_with(b, {0x1F, 0x01})) return "calibration request";
  if (r.length == 2 && starts_with(b, {0x19, 0xC1})) return "single-blob opening";
  if (r.length == 4 && starts_with(b, {0x1A, 0xA1, 0x18, 0xE1})) return "blob-array opening";
  if (r.length == 16 && starts_with(b, {0x1A, 0xA1, 0x18, 0xE1})) return "single-blob fill";
  if (r.length == 12 && starts_with(b, {0x1D, 0x53})) return "single-blob closing";
  return "image or data";
}

std::string seconds_text(uint64_t micros) {
  char text[48];
  std::snprintf(text, sizeof text, "%" PRIu64 ".%06" PRIu64 " s", micros / 1000000,
                micros % 1000000);
  return text;
}

struct Summarizer {
  std::string out;
  Phase phase = Phase::Idle;
  int attempt = 0;
  bool cs = false;
  bool boot_wait_done = false;
  Group group;
  std::vector<Record> records;
  uint64_t download_bytes = 0;
  // Identification.
  int queries_in_row = 0;
  // A reply is read one exchange after its request, so the previous opcode tells what the bytes
  // just read mean.
  uint8_t last_opcode = 0;
  // Byte count named by the last 0xE7 request; 0 when no long read is awaited.
  unsigned long_read_n = 0;
  bool identity_reported = false;
  // Hand-off.
  bool handoff_started = false;
  uint64_t pauses = 0;
  uint64_t pause_total = 0;
  const Event* end = nullptr;
  uint64_t last_pause = 0;

  void line(const std::string& text) { out += text + "\n"; }

  void begin_handoff() {
    if (!handoff_started) {
      line("hand-off:");
      handoff_started = true;
    }
  }

  void flush_download() {
    // A download without records still gets its line of zeros. Callers print the pending record
    // first, because the list is cleared here.
    if (records.empty() && phase != Phase::Download) return;
    size_t polled = 0;
    for (const Record& r : records) polled += r.polled ? 1 : 0;
    line("  download: " + std::to_string(records.size()) + " records (" + std::to_string(polled) +
         " polled), " + std::to_string(download_bytes) + " bytes");
    records.clear();
    printed = 0;
    download_bytes = 0;
  }

  void print_record(size_t index) {
    const Record& r = records[index];
    std::string text =
        "  record " + std::to_string(index + 1) + ": " + std::to_string(r.length) + " bytes";
    if (r.chunks.size() == 1) {
      text += ", 1 chunk";
    } else {
      text += ", " + std::to_string(r.chunks.size()) + " chunks (";
      for (size_t i = 0; i < r.chunks.size(); ++i)
        text += (i ? " " : "") + std::to_string(r.chunks[i]);
      text += ")";
    }
    if (r.polled) text += ", polled";
    if (!r.first.empty()) text += ": " + hex(r.first, 0, 8) + (r.length > 8 ? " ..." : "");
    text += " (" + guess_kind(r) + ")";
    line(text);
  }

  // Records are printed once it is known whether a poll follows them.
  size_t printed = 0;
  void print_pending_records(bool all) {
    const size_t upto = all ? records.size() : (records.empty() ? 0 : records.size() - 1);
    for (; printed < upto; ++printed) print_record(printed);
  }

  void download_group() {
    // A lone 2-byte 1A A1 right after an unpolled record is its poll, not a record of its own. The
    // newest record therefore stays unprinted until the next group or the end of the download
    // settles whether its line says "polled".
    if (group.writes.size() == 1 && group.writes[0]->length == 2 &&
        starts_with(group.writes[0]->bytes, {0x1A, 0xA1}) && !records.empty() &&
        !records.back().polled && printed < records.size()) {
      records.back().polled = true;
      print_pending_records(true);
      return;
    }
    print_pending_records(true);
    Record r;
    // Writes under one CS# make one record: 16384 + 16384 + 7232 is told as 40000 bytes in 3
    // chunks, with the opening bytes of the first.
    for (const Event* w : group.writes) {
      r.length += w->length;
      r.chunks.push_back(w->length);
      if (r.first.empty()) r.first = w->bytes;
    }
    download_bytes += r.length;
    records.push_back(std::move(r));
  }

  void identify_group() {
    if (group.writes.size() != 1) return;
    const Event& w = *group.writes[0];
    const Event* r = group.reads.empty() ? nullptr : group.reads[0];
    if (w.length == 16 && !w.hashed && w.bytes.size() == 16) {
      const uint8_t op = w.bytes[0];
      if (op == 0xE3) {
        ++queries_in_row;
        // The read that goes with the first 0xE3 is passed over; from the second in a row on, it
        // carries the answer to the query before. The length has its low byte first: 10 00 gives
        // 16.
        if (queries_in_row >= 2 && r && r->bytes.size() == 16) {
          const unsigned status = r->bytes[2];
          const unsigned length = r->bytes[3] | r->bytes[4] << 8;
          line("  identity query: status " + std::to_string(status) + ", length " +
               std::to_string(length));
          identity_reported = true;
        }
      } else {
        queries_in_row = 0;
      }
      if (op == 0xE1 && last_opcode == 0xE6 && r && r->bytes.size() == 16) {
        // Data can fill bytes 3 to 13, hence the limit of 11. A reply of E6 D9 03 AA BB CC gives n
        // = 3 and shows AA BB CC.
        const unsigned n = r->bytes[2] < 11 ? r->bytes[2] : 11;
        line("  identity: short read, " + std::to_string(n) + " bytes: " + hex(r->bytes, 3, n));
      }
      if (op == 0xE7) long_read_n = w.bytes[3];
      if (op == 0xE4) {
        begin_handoff();
        const unsigned count = w.bytes[2] < 11 ? w.bytes[2] : 11;
        char reg[40];
        std::snprintf(reg, sizeof reg, "  register 0x%02X: ", w.bytes[1]);
        line(reg + (count ? hex(w.bytes, 3, count) : std::string("no data")));
      }
      last_opcode = op;
      // A long read has to follow its 0xE7 directly; another command cancels it.
      if (op != 0xE7) long_read_n = 0;
      return;
    }
    // A long read has 3 bytes before the data and 2 after it: n = 16 makes a 21-byte transfer.
    if (long_read_n && w.length == long_read_n + 5) {
      const std::vector<uint8_t>& sent = w.bytes;
      const bool header = starts_with(sent, {0xE7, 0xD9, 0x01});
      std::string text = "  identity: long read, " + std::to_string(w.length) + "-byte transfer (" +
                         (header ? "SingleBlob header" : "filler") + "): ";
      // A reply that was shown shortened, or is of another size, leaves the line without bytes.
      if (r && r->bytes.size() == w.length) text += hex(r->bytes, 3, long_read_n);
      line(text);
      long_read_n = 0;
      last_opcode = 0;
    }
  }

  void end_group() {
    if (phase == Phase::Handshake) {
      // Exchanges under CS# before the boot wait are dropped and leave the phase as it is.
      if (boot_wait_done) {
        line("  handshake: " + std::to_string(group.writes.empty() ? 0 : group.writes[0]->length) +
             "-byte exchange under CS#");
        phase = Phase::Download;
      }
    } else if (phase == Phase::Download) {
      download_group();
    } else {
      identify_group();
    }
    group = Group{};
  }

  void failed(const Event& ev) { line("  failed: " + format_event(ev)); }

  void on_request(const Event& ev) {
    const bool ok = ev.result == 0 && !ev.injected;
    if (ev.name == "SET_CS") {
      if (ev.argument == 1) {
        // A second SET_CS 1 without a release closes the first group too. Writes made while CS#
        // was free are discarded with the old Group.
        if (cs) end_group();
        cs = true;
        group = Group{};
      } else {
        if (cs) end_group();
        cs = false;
      }
    } else if (ev.name == "RESET") {
      // A reset in mid-download ends it, so its totals go out before the reset line.
      if (phase == Phase::Download) {
        print_pending_records(true);
        flush_download();
      }
      phase = Phase::Handshake;
      boot_wait_done = false;
      queries_in_row = 0;
      line("  reset");
    } else if (ev.name == "ENABLE_IRQ") {
      line("  IRQ enabled");
    } else if (ev.name == "WAIT_BOOT_IRQ") {
      line("  boot IRQ wait " + std::to_string(ev.argument));
      // Set after a failed wait as well: the exchange that follows is still the handshake, not the
      // first record.
      boot_wait_done = true;
    } else if (ev.name == "SET_DEVICE_INFO") {
      begin_handoff();
      line("  DeviceInfo: " +
           (ev.has_info ? std::to_string(ev.info[0]) + " " + std::to_string(ev.info[1]) + " " +
                              std::to_string(ev.info[2]) + " " + std::to_string(ev.info[3])
                        : std::string("none")));
    } else if (ev.name == "START") {
      begin_handoff();
      line("  start");
    }
    // A failure adds its line after the request has had its usual effect on the phase and on cs,
    // so the rest of the session is read the same way.
    if (!ok) failed(ev);
  }

  void on_transfer(const Event& ev) {
    const bool ok = ev.result == static_cast<int64_t>(ev.length) && !ev.injected;
    if (ev.kind == EventKind::Write) {
      if (!cs && phase == Phase::Handshake && ok) {
        line("  handshake: " + std::to_string(ev.length) + "-byte exchange without CS#");
      }
      group.writes.push_back(&ev);
    } else {
      group.reads.push_back(&ev);
    }
    if (!ok) failed(ev);
  }

  void on_pause(const Event& ev) {
    ++pauses;
    pause_total += ev.micros;
    last_pause = ev.micros;
    // A pause of 50000 us or more with CS# free ends the download; a shorter one leaves it open
    // and just counts in the totals.
    if (phase == Phase::Download && !cs && ev.micros >= 50000) {
      print_pending_records(true);
      flush_download();
      line("  download pause " + seconds_text(ev.micros));
      phase = Phase::Identify;
      identity_reported = false;
    }
  }

  void run(const std::vector<Event>& events) {
    line("kz-touch session");
    for (const Event& ev : events) {
      if (end) break;
      switch (ev.kind) {
        case EventKind::Open:
          if (phase == Phase::Download) {
            print_pending_records(true);
            flush_download();
          }
          phase = Phase::Idle;
          if (ev.result >= 0) {
            // Counts successful opens, as the per-attempt settings of the Config do.
            ++attempt;
            line("attempt " + std::to_string(attempt) + ": " + format_event(ev));
          } else {
            line(format_event(ev));
          }
          break;
        case EventKind::Close:
          if (phase == Phase::Download) {
            print_pending_records(true);
            flush_download();
          }
          line("  " + format_event(ev));
          phase = Phase::Idle;
          break;
        case EventKind::Request:
          on_request(ev);
          break;
        case EventKind::Write:
        case EventKind::Read:
          on_transfer(ev);
          break;
        case EventKind::Pause:
          on_pause(ev);
          break;
        case EventKind::Note:
          line("  note: " + ev.name);
          break;
        case EventKind::End:
          end = &ev;
          if (ev.name == "resident" && pauses > 0) {
            // The sleep that showed the daemon resident is not counted.
            --pauses;
            pause_total -= last_pause;
          }
          break;
      }
    }
    // The events can stop in mid-download, with the newest record still unprinted.
    if (phase == Phase::Download) {
      print_pending_records(true);
      flush_download();
    }
    line("pauses: " + std::to_string(pauses) + ", " + seconds_text(pause_total) + " in all" +
         (end && end->name == "resident" ? " before going resident" : ""));
    if (end) {
      line("end: " + end->name + " (status " + std::to_string(end->result) + ")");
    } else {
      line("end: the process ended on its own");
    }
  }
};

}  // namespace

std::string summarize(const std::vector<Event>& events) {
  Summarizer s;
  s.run(events);
  return s.out;
}

}  // namespace kzsim
