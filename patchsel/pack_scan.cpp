#include "patchsel/pack_scan.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "patchsel/bytes.h"

namespace {

constexpr uint64_t kRecordHeaderSize = 3;  // code, length byte
constexpr uint64_t kTagOffset = 7;
constexpr uint64_t kTagSize = 8;
constexpr uint64_t kTextLengthOffset = 25;
constexpr uint64_t kTextOffset = 26;
// Parameter bytes before the text of a description record.
constexpr uint64_t kDescriptionHead = kTextOffset - kRecordHeaderSize;

// Each record's header tells where the next one is, so the walk waits on
// memory at every record of a pack larger than the caches. Fetching the
// bytes ahead of it turns that wait into one stream.
constexpr uint64_t kFetchAhead = 2048;
constexpr uint64_t kCacheLine = 64;

constexpr uint8_t kStartTag[kTagSize] = {'B', 'R', 'C', 'M', 'c', 'f', 'g', 'S'};
constexpr uint8_t kDescriptionTag[kTagSize] = {'B', 'R', 'C', 'M', 'c', 'f', 'g', 'D'};

bool tag_is(std::span<const uint8_t> record, const uint8_t (&tag)[kTagSize]) {
  return std::memcmp(record.data() + kTagOffset, tag, kTagSize) == 0;
}

// Copies a description text up to its first NUL, if it holds one.
void take_description(std::span<const uint8_t> text, PackImage& image) {
  const auto end = std::find(text.begin(), text.end(), uint8_t{0});
  const size_t length = static_cast<size_t>(end - text.begin());
  std::memcpy(image.description.data(), text.data(), length);
  image.description[length] = '\0';
}

// Fetches the bytes of `rest` up to kFetchAhead past `off` into the cache;
// `fetched` is where the fetching has come to.
void fetch_ahead(std::span<const uint8_t> rest, uint64_t off, uint64_t& fetched) {
  for (; fetched < rest.size() && fetched < off + kFetchAhead; fetched += kCacheLine) {
    __builtin_prefetch(rest.data() + fetched);
  }
}

// Looks at the tag of a data record after the image's start record, whose
// parameters are `length` bytes: true when it is the next image's start
// record; a description record's text is taken into `image`. The tag is
// looked for wherever it would fit in the pack, even past the end of a
// short record.
bool starts_next_image(std::span<const uint8_t> record, uint64_t length, PackImage& image) {
  if (record.size() < kStartRecordSpan) return false;
  if (tag_is(record, kStartTag)) return true;
  if (tag_is(record, kDescriptionTag) && length >= kDescriptionHead &&
      record[kTextLengthOffset] <= length - kDescriptionHead) {
    take_description(record.subspan(kTextOffset, record[kTextLengthOffset]), image);
  }
  return false;
}

}  // namespace

bool is_start_record(std::span<const uint8_t> pack, uint64_t at) {
  if (!range_fits(at, kStartRecordSpan, pack.size())) return false;
  const std::span<const uint8_t> record = pack.subspan(at, kStartRecordSpan);
  return get_le16(record, 0) == kDataRecordCode && tag_is(record, kStartTag);
}

PackImage measure_image(std::span<const uint8_t> pack, uint64_t offset) {
  PackImage image;
  image.offset = offset;
  if (!range_fits(offset, kRecordHeaderSize, pack.size())) return image;
  const std::span<const uint8_t> rest = pack.subspan(offset);
  const uint64_t rem = rest.size();

  // Here off + 3 <= rem holds at the top of every round.
  uint64_t off = 0;
  uint64_t fetched = 0;
  for (bool first = true;; first = false) {
    fetch_ahead(rest, off, fetched);
    const uint16_t code = get_le16(rest, off);
    // A length byte that reaches past the end of the pack is cut there.
    const uint64_t length = std::min<uint64_t>(rest[off + 2], rem - off - kRecordHeaderSize);
    if (code != kDataRecordCode && code != kFinalRecordCode) break;

    // The start record and final records are never looked at for tags.
    if (!first && code == kDataRecordCode && starts_next_image(rest.subspan(off), length, image))
      break;

    off += length + kRecordHeaderSize;
    if (code == kFinalRecordCode) break;
    // One or two bytes left over are no record.
    if (rem - off < kRecordHeaderSize) break;
  }
  image.length = off;
  return image;
}

PackCatalogue scan_pack(std::span<const uint8_t> pack, bool list) {
  static_assert(sizeof(long) == sizeof(uint64_t), "list lines print offsets as long");
  PackCatalogue catalogue;
  if (pack.size() < kStartRecordSpan) return catalogue;
  // The last position at which a whole start record still fits.
  const uint64_t last = pack.size() - kStartRecordSpan;

  uint64_t position = 0;
  while (position <= last) {
    // Between images only a 0x4C byte can begin a start record; memchr
    // steps over the others without changing what is found.
    const void* hit = std::memchr(pack.data() + position, 0x4C, last - position + 1);
    if (hit == nullptr) break;
    position = static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - pack.data());
    if (!is_start_record(pack, position)) {
      ++position;
      continue;
    }

    PackImage image = measure_image(pack, position);
    if (list) {
      std::printf("Found sig at %ld (%ld): %s\n", static_cast<long>(image.offset),
                  static_cast<long>(image.length), image.description.data());
    }
    position += image.length;
    if (catalogue.count < kMaxPackImages) catalogue.images[catalogue.count++] = image;
  }
  return catalogue;
}
