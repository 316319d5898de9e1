// kzsim_probe LAYOUT - a stand-in for the daemon in the preload tests: sets
// a small download sequence of the given layout (0: no Layout record) and
// brings the controller up, exactly as the daemon does after loading its
// firmware. Not linked with the simulated device: it is preloaded.
#include <cstdlib>
#include <memory>

#include "touchd/bring_up.h"
#include "touchd/controller_boot.h"

namespace {

DownloadRecord* append(RecordTail& tail, RecordKind kind, std::initializer_list<uint8_t> bytes) {
  auto record = std::make_unique<DownloadRecord>();
  record->kind = kind;
  record->length = static_cast<uint32_t>(bytes.size());
  if (bytes.size()) {
    record->bytes = std::make_unique<uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), record->bytes.get());
  }
  *tail = std::move(record);
  DownloadRecord* added = tail->get();
  tail = &added->next;
  return added;
}

}  // namespace

int main(int argc, char** argv) {
  const uint8_t layout = argc > 1 ? static_cast<uint8_t>(std::atoi(argv[1])) : 2;
  auto* sequence = new DownloadSequence;
  RecordTail tail = &sequence->head;
  if (layout) append(tail, RecordKind::Layout, {layout, 0, 0, 0});
  append(tail, RecordKind::Transfer, {0x1A, 0xA1, 0x18, 0xE1});
  append(tail, RecordKind::TransferAndPoll, {0x1F, 0x01});
  append(tail, RecordKind::End, {});
  g_download_sequence = sequence;
  Course nobody;
  return bring_up_controller(nobody);
}
