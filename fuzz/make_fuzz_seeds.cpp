// make-fuzz-seeds - writes the seed corpus of every fuzz target, made by the
// project's own generators: valid files of each shape the tests use, and a
// few broken ones next to them.
//
//   make-fuzz-seeds OUTPUT_DIR
//
// Each target gets OUTPUT_DIR/<target>/<name>. The split inputs use the
// formats their targets read (see assembly_fuzz.cpp, image_select_fuzz.cpp,
// otp_fuzz.cpp); the firmware list seeds name the files that
// firmware_list_fuzz makes (see fuzz_files.h).
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_files.h"
#include "samples/hcd_pack_gen.h"
#include "samples/plist_writer.h"
#include "samples/firmware_plist.h"
#include "samples/syscfg_image.h"

namespace {

std::string g_output;  // set once by main
// Failed folders, files and packs are counted here instead of ending the run, so the remaining
// seeds are still written; main turns the count into the exit status.
int g_failures = 0;

// A path that exists already is accepted, since seed asks for its target's folder again with each
// file. Only the last component is made, so the parent has to exist first.
void make_dir(const std::string& path) {
  if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "make-fuzz-seeds: cannot make %s: %s\n", path.c_str(),
                 std::strerror(errno));
    ++g_failures;
  }
}

// Within one target the name is the file name, so two seeds of a target need different names. A
// failure is counted and the caller goes on.
void seed(const char* target, const std::string& name, std::string_view bytes) {
  make_dir(g_output + "/" + target);
  const std::string path = g_output + "/" + target + "/" + name;
  if (!write_text_file(path, bytes)) {
    std::fprintf(stderr, "make-fuzz-seeds: cannot write %s\n", path.c_str());
    ++g_failures;
  }
}

// A view, not a copy: the vector has to outlive it. Where the argument is a temporary, the callers
// copy the view into a string within the same expression.
std::string_view text_of(const std::vector<uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::span<const uint8_t> as_bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// ---- Property lists

std::vector<std::pair<std::string, std::string>> plist_texts() {
  std::vector<std::pair<std::string, std::string>> texts;
  // Seven bytes are not a multiple of three, so standard base64 needs padding: these give
  // AAF/gP9oaQ==, which also holds one of the two symbols that are neither letter nor digit.
  const std::vector<uint8_t> bytes = {0x00, 0x01, 0x7F, 0x80, 0xFF, 'h', 'i'};

  // One value of each kind the writer has a function for, plus an empty string, a negative number
  // and an empty dict inside an array. The string holds & and <, which XML text can carry only in
  // escaped form.
  texts.emplace_back("every-type", plist_document_text([&](PlistWriter& w) {
                       emit_dict_open(w);
                       emit_key(w, "string");
                       emit_string(w, "text & <escaped>");
                       emit_key(w, "empty");
                       emit_string(w, "");
                       emit_key(w, "integer");
                       emit_integer(w, 4096);
                       emit_key(w, "negative");
                       emit_integer(w, -1);
                       emit_key(w, "yes");
                       emit_bool(w, true);
                       emit_key(w, "no");
                       emit_bool(w, false);
                       emit_key(w, "data");
                       emit_data(w, bytes);
                       emit_key(w, "array");
                       emit_array_open(w);
                       emit_string(w, "item");
                       emit_integer(w, 7);
                       emit_dict_open(w);
                       emit_dict_close(w);
                       emit_array_close(w);
                       emit_dict_close(w);
                     }));

  // Written as raw text because emit_integer takes a number and could not produce most of these.
  // The leading zero of 010 makes it 8 or 10 depending on the base, 18446744073709551616 is 2^64,
  // one more than 64 unsigned bits hold, and 0x110003000 needs 33 bits.
  texts.emplace_back("integers", plist_document_text([&](PlistWriter& w) {
                       emit_array_open(w);
                       for (const char* text :
                            {"16", "0x10", "010", "12abc", "abc", "-1", " +5", "", "0X1F",
                             "18446744073709551616", "0x110003000"}) {
                         emit_element(w, "integer", text);
                       }
                       emit_array_close(w);
                     }));

  // QUJD, QUI= and QQ== are the regular forms of ABC, AB and A. QR== also gives A, but with a set
  // bit among the four that one byte leaves over. The others have too much, too little or
  // misplaced padding, data after the padding, a character outside the standard alphabet, or white
  // space.
  texts.emplace_back("base64", plist_document_text([&](PlistWriter& w) {
                       emit_array_open(w);
                       for (const char* text :
                            {"QUJD", "QUI=", "QQ==", "QR==", "QQ======", "Q===", "====", "QQ",
                             "QQ=A", "QQ==QUJD", "QU-JD", "\n\t\tQU\n\t\tJD\n", "", " "}) {
                         emit_element(w, "data", text);
                       }
                       emit_data(w, made_up_image(200, 3));
                       emit_array_close(w);
                     }));

  // References in every awkward position: "before" points to an ID defined after it, "again"
  // defines s a second time, "chained" reaches s through c while the elements are integers and s
  // is a string, "none" is defined nowhere, and a dict refers to a string. The empty ID and the
  // empty reference form a pair of their own.
  texts.emplace_back("ids", plist_document_text([&](PlistWriter& w) {
                       emit_dict_open(w);
                       emit_key(w, "before");
                       emit_string(w, "own", {.idref = "s"});
                       emit_key(w, "target");
                       emit_string(w, "shared", {.id = "s"});
                       emit_key(w, "again");
                       emit_string(w, "second", {.id = "s"});
                       emit_key(w, "data");
                       emit_data(w, bytes, {.id = "d"});
                       emit_key(w, "dataref");
                       emit_element(w, "data", "", {.idref = "d"});
                       emit_key(w, "chain");
                       emit_element(w, "integer", "", {.id = "c", .idref = "s"});
                       emit_key(w, "chained");
                       emit_element(w, "integer", "9", {.idref = "c"});
                       emit_key(w, "empty id");
                       emit_string(w, "e", {.id = ""});
                       emit_key(w, "empty ref");
                       emit_string(w, "", {.idref = ""});
                       emit_key(w, "nothing");
                       emit_string(w, "mine", {.idref = "none"});
                       emit_key(w, "dict");
                       emit_dict_open(w, {.idref = "s"});
                       emit_dict_close(w);
                       emit_dict_close(w);
                     }));

  // IDs in ascending, descending and zigzag orders: the ID table turns
  // every way, with and without subtrees to hand over.
  texts.emplace_back("id-orders", plist_document_text([&](PlistWriter& w) {
                       emit_array_open(w);
                       for (const char* order :
                            {"abcdefghijklmnop", "ponmlkjihgfedcba", "hdlbfjnacegikmoq", "acb",
                             "cab", "mdrbhpxaefgz"}) {
                         for (const char* c = order; *c; ++c) {
                           // The first three letters of the order keep the IDs of different orders
                           // apart, while within one order the last letter alone decides the
                           // sorting. "acb" gives acba, acbc, acbb: the third falls between the
                           // two before it.
                           const std::string id = std::string(order, 3) + *c;
                           emit_string(w, id, {.id = id});
                         }
                       }
                       emit_array_close(w);
                     }));

  // Breaks the strict alternation of key and value: "a" is followed by another key, comments stand
  // where a key or a value would, one key has spaces around its name, one holds only a comment and
  // so has no text, and "last" ends the dict without a value.
  texts.emplace_back("lookup-rules", plist_document_text([&](PlistWriter& w) {
                       emit_dict_open(w);
                       emit_key(w, "a");
                       emit_key(w, "b");
                       emit_string(w, "after two keys");
                       emit_raw(w, "<!-- a comment where a key goes -->");
                       emit_key(w, "c");
                       emit_raw(w, "<!-- a comment as a value -->");
                       emit_integer(w, 1);
                       emit_key(w, " spaced ");
                       emit_string(w, "x");
                       emit_raw(w, "<key><!-- empty --></key>");
                       emit_string(w, "empty name");
                       emit_key(w, "last");
                       emit_dict_close(w);
                     }));

  // The bare documents are written out by hand: their root is the dict itself, with no XML
  // declaration and no plist element around it.
  texts.emplace_back("bare-dict",
                     "<dict><key>a</key><string>one</string><key>b</key>"
                     "<array><integer>1</integer><true/></array></dict>");
  // Adds attributes to the bare form: one in single quotes, and a reference to s that comes before
  // the element defining it.
  texts.emplace_back("bare-dict-attributes",
                     "<dict ID=\"r\" note='x'>\n<key>a</key><string IDREF=\"s\"/>"
                     "<key>b</key><string ID=\"s\">B</string></dict>\n");
  // The root is never closed, so the text ends inside the dict.
  texts.emplace_back("bare-open-root", "<dict><key>a</key><string>B</string>");
  texts.emplace_back("doctype-only",
                     "<!DOCTYPE plist><plist><array><data>QUJD</data></array></plist>");
  // In the CDATA section <raw> is text and not an element. The second value mixes named, decimal
  // and hexadecimal references and reads <&AB.
  texts.emplace_back("cdata",
                     "<?xml version=\"1.0\"?><plist><dict><key>k</key>"
                     "<string><![CDATA[<raw>]]></string><key>e</key>"
                     "<string>&lt;&amp;&#65;&#x42;</string></dict></plist>");
  texts.emplace_back("nested", [] {
    std::string text = "<?xml version=\"1.0\"?>";
    // Even levels open an array and odd ones a dict with its key, 40 levels in all. The closing
    // loop has to count down from 39 so that the tags match: level 39, a dict, closes first and
    // level 0, an array, last.
    for (int i = 0; i < 40; ++i) text += i % 2 ? "<dict><key>k</key>" : "<array>";
    text += "<string>deep</string>";
    for (int i = 39; i >= 0; --i) text += i % 2 ? "</dict>" : "</array>";
    return text;
  }());

  // Firmware files and configuration documents, as the daemon reads them.
  PersonalityFirmware blobs;
  blobs.personality = kFuzzPersonality;
  blobs.images = {made_up_image(48, 1), made_up_image(20, 2)};
  blobs.config = sample_firmware_config();
  PersonalityFirmware single;
  single.personality = "C2";
  single.layout = FirmwareLayout::SingleBlob;
  single.images = {made_up_image(32, 1)};
  // The array holds copies, and the next two seeds use it to write the same pair of personalities
  // with and without shared IDs.
  const PersonalityFirmware both[] = {blobs, single};
  texts.emplace_back("firmware", firmware_plist_text(both));
  texts.emplace_back("firmware-shared", firmware_plist_text(both, {.share_ids = true}));
  // The configuration document on its own, which in a firmware file sits encoded inside a data
  // element.
  texts.emplace_back("config", firmware_config_text(sample_firmware_config()));
  return texts;
}

// ---- SysCfg images

std::vector<std::pair<std::string, std::vector<uint8_t>>> syscfg_images() {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> images;
  const std::vector<uint8_t> ramp = syscfg_ramp(16);

  // The later images with a wrong size, count or magic are copies of this one with only those
  // fields changed, so that the rest of the image gives no other reason to refuse it.
  SyscfgImage every;
  for (const char* key : {"MtCl", "OrbG", "OFCl", "SDAC", "PxCl"}) {
    every.entries.push_back(syscfg_plain(key, ramp));
  }
  images.emplace_back("plain", build_syscfg(every));

  SyscfgImage jumbo;
  // Plain and jumbo entries side by side in one table, one of the jumbo ones with no payload at
  // all.
  jumbo.entries = {syscfg_plain("SrNm", ramp), syscfg_jumbo("MtCl", syscfg_ramp(256)),
                   syscfg_jumbo("PxCl", {}), syscfg_jumbo("OFCl", syscfg_ramp(40, 9))};
  images.emplace_back("jumbo", build_syscfg(jumbo));

  SyscfgImage twice;
  // The same key twice with different payloads, so that it matters which of the two entries a
  // lookup takes.
  twice.entries = {syscfg_plain("MtCl", ramp), syscfg_plain("MtCl", syscfg_ramp(16, 100))};
  images.emplace_back("twice", build_syscfg(twice));

  images.emplace_back("empty-table", build_syscfg(SyscfgImage{}));

  SyscfgImage outside;
  // The two numbers add up to 0x500, one more than the 0x4FF bytes of the image: the smallest
  // possible overrun.
  outside.entries = {syscfg_jumbo_fields("MtCl", 0x100, 0x400)};
  outside.image_size = 0x4FF;
  images.emplace_back("jumbo-outside", build_syscfg(outside));

  SyscfgImage wrapping;
  // The sum is 0x100000010, which 32 bits cut to 0x10: a bounds check on a 32-bit sum would let
  // this entry through.
  wrapping.entries = {syscfg_jumbo_fields("MtCl", 0xFFFFFFF0, 0x20)};
  images.emplace_back("jumbo-wrapping", build_syscfg(wrapping));

  SyscfgImage short_declared = every;
  short_declared.declared_size = 23;
  // With no entries counted, the declared size is not also contradicted by a table that reaches
  // past it.
  short_declared.entry_count = 0;
  images.emplace_back("declared-short", build_syscfg(short_declared));

  SyscfgImage long_declared = every;
  long_declared.declared_size = 0x400;
  images.emplace_back("declared-long", build_syscfg(long_declared));

  SyscfgImage many = every;
  // The count claims 1000 entries where the table holds five, so a reader that trusts it alone
  // runs past the table.
  many.entry_count = 1000;
  images.emplace_back("count-too-big", build_syscfg(many));

  SyscfgImage magic = every;
  magic.magic = 0x53436668;
  images.emplace_back("bad-magic", build_syscfg(magic));

  SyscfgImage too_small = every;
  too_small.image_size = 23;
  images.emplace_back("too-small", build_syscfg(too_small));
  return images;
}

// The SysCfg image of the firmware list target and of most assembly seeds.
std::vector<uint8_t> board_syscfg() {
  SyscfgImage image;
  // Two plain and two jumbo entries, so that one image takes a lookup through both forms.
  image.entries = {syscfg_plain("MtCl", syscfg_ramp(16)), syscfg_plain("PxCl", syscfg_ramp(16, 32)),
                   syscfg_jumbo("OrbG", syscfg_ramp(64, 7)), syscfg_jumbo("OFCl", syscfg_ramp(6))};
  return build_syscfg(image);
}

// ---- Firmware files for the assembly

// A firmware file whose personality holds these raw elements (keys and
// values) between <dict> and </dict>: what firmware_plist_text cannot
// write, such as broken base64 or an item of the wrong type.
std::string raw_firmware(std::string_view entries) {
  // The root dict has this one personality. The entries go in as markup, so a text value with & or
  // < in it has to be escaped by the caller.
  return plist_document_text([&](PlistWriter& w) {
    emit_dict_open(w);
    emit_key(w, kFuzzPersonality);
    emit_raw(w, "<dict>" + std::string(entries) + "</dict>");
    emit_dict_close(w);
  });
}

// A blob-array firmware file with this configuration document, given as
// its text.
std::string firmware_with_config(std::string_view config) {
  PlistWriter w;
  emit_data(w, made_up_image(12, 4));
  // The writer is used twice and adds to its text, so the first element is copied out and the text
  // cleared. Without the clearing, the image would appear again in front of the configuration.
  const std::string image = w.text;
  w.text.clear();
  // The document is encoded as bytes, so even one that is not well-formed leaves the firmware file
  // around it readable, and the failure comes only when the configuration itself is parsed.
  emit_data(w, as_bytes_of(config));
  return raw_firmware("<key>Constructed Firmware</key><array>" + image + "</array>" +
                      "<key>Firmware Config</key>" + w.text);
}

// Configuration documents that refuse at each step, and firmware files
// whose images or configuration blob cannot be used.
std::vector<std::pair<std::string, std::string>> broken_firmware_files() {
  // Empty but valid sequences, used to fill the half of a configuration that a case does not test,
  // so that a refusal comes from the other half.
  const std::string boot = "<key>Boot Sequence</key><array/>";
  const std::string calibration = "<key>Calibration Sequence</key><array/>";
  // Wraps a body in the root dict of a complete document. The body is raw markup, which lets the
  // cases below leave out keys or use values of the wrong type.
  auto config = [](const std::string& body) {
    return plist_document_text([&](PlistWriter& w) { emit_raw(w, "<dict>" + body + "</dict>"); });
  };
  auto calibration_of = [](const std::string& item) {
    return "<key>Calibration Sequence</key><array>" + item + "</array>";
  };
  auto boot_of = [](const std::string& item) {
    return "<key>Boot Sequence</key><array>" + item + "</array>";
  };
  // Each configuration case has one defect: a sequence missing, an item that is not a dict, or an
  // item without a field it needs. The boot item with only a Mask has neither an address nor an
  // action. In the base64 cases the ! of QU!D is outside the alphabet. The last two have the right
  // key with the wrong type: a string as an array item, and a string in place of the array.
  std::vector<std::pair<std::string, std::string>> files = {
      {"config-no-calibration", firmware_with_config(config(boot))},
      {"config-calibration-not-dict",
       firmware_with_config(config(calibration_of("<string>x</string>") + boot))},
      {"config-calibration-no-address",
       firmware_with_config(config(
           calibration_of("<dict><key>Provider</key><string>prox-calibration</string></dict>") +
           boot))},
      {"config-calibration-no-provider",
       firmware_with_config(
           config(calibration_of("<dict><key>Address</key><integer>16</integer></dict>") + boot))},
      {"config-unknown-provider",
       firmware_with_config(
           config(calibration_of("<dict><key>Address</key><integer>16</integer>"
                                 "<key>Provider</key><string>nonesuch</string></dict>") +
                  boot))},
      {"config-no-boot", firmware_with_config(config(calibration))},
      {"config-boot-not-dict",
       firmware_with_config(config(calibration + boot_of("<integer>1</integer>")))},
      {"config-boot-neither",
       firmware_with_config(
           config(calibration + boot_of("<dict><key>Mask</key><integer>1</integer></dict>")))},
      {"config-not-plist", firmware_with_config("<dict><key>a</key></array>")},
      {"config-bad-base64",
       raw_firmware("<key>Constructed Firmware</key><array><data>QUJD</data></array>"
                    "<key>Firmware Config</key><data>QU!D</data>")},
      {"image-bad-base64",
       raw_firmware("<key>Constructed Firmware</key><array><data>QU!D</data></array>")},
      {"image-not-data",
       raw_firmware("<key>Constructed Firmware</key><array><string>QUJD</string></array>")},
      {"no-images", raw_firmware("<key>Constructed Firmware</key><string>QUJD</string>")},
  };
  return files;
}

std::vector<std::pair<std::string, std::string>> firmware_files() {
  std::vector<std::pair<std::string, std::string>> files;
  // Takes its firmware by value, so setting the personality here leaves the caller's object as it
  // was; blobs is still copied for later cases.
  auto one = [&](const std::string& name, PersonalityFirmware p) {
    p.personality = kFuzzPersonality;
    files.emplace_back(name, firmware_plist_text(std::span(&p, 1)));
  };

  PersonalityFirmware blobs;
  blobs.images = {made_up_image(40, 1), made_up_image(9, 2)};
  blobs.config = sample_firmware_config();
  one("blob-array", blobs);

  PersonalityFirmware every_item = blobs;
  // Four calibration items with different providers, and boot items with and without an address.
  // 0x110003000 does not fit in 32 bits: cut to them it would be 0x10003000, the address of the
  // write before it.
  every_item.config = FirmwareConfig{
      .calibration = {{0x10009000, "multi-touch-calibration"},
                      {0x1000A000, "orb-gap-cal"},
                      {0x1000B000, "orb-force-cal"},
                      {0x1000C000, "prox-calibration"}},
      .boot = {boot_request_calibration(), boot_write(0x10003000), boot_write(0x110003000, 0xFF),
               boot_write(0x1000305C, 0xFFFFFFFF, 2), BootItem{.action = "requestcalibration"}}};
  one("blob-array-every-item", every_item);

  PersonalityFirmware empty;
  // A configuration that is present but has nothing in it, in a firmware without images. The next
  // case differs: reset leaves no configuration at all.
  empty.config = FirmwareConfig{};
  one("blob-array-empty", empty);

  PersonalityFirmware no_config = blobs;
  no_config.config.reset();
  one("blob-array-no-config", no_config);

  PersonalityFirmware single;
  single.layout = FirmwareLayout::SingleBlob;
  single.images = {made_up_image(64, 5)};
  one("single-blob", single);

  for (const auto& [name, text] : broken_firmware_files()) files.emplace_back(name, text);

  PersonalityFirmware shared = blobs;
  // Two images made from the same arguments, in two personalities that differ only in name, give
  // the shared IDs equal contents to refer to.
  shared.images = {made_up_image(16, 1), made_up_image(16, 1)};
  // Set by hand because this file holds two personalities and so does not go through the helper
  // above.
  shared.personality = kFuzzPersonality;
  PersonalityFirmware other = shared;
  other.personality = "C2";
  // The personality the target asks for comes second, so that a lookup has to pass C2 first.
  const PersonalityFirmware pair[] = {other, shared};
  files.emplace_back("shared-ids", firmware_plist_text(pair, {.share_ids = true}));
  return files;
}

// ---- HCD packs

std::vector<std::pair<std::string, std::string>> pack_descriptions() {
  // The order matters: main takes entry 0 for the long-module and no-fields seeds and entry 2, the
  // one with BCM43452A3 Ibis, for the alias seed, so a new entry belongs at the end. In
  // nul-in-text the doubled backslash passes the two characters \0 on to build_pack; a real NUL in
  // the literal would end the string there.
  return {
      {"demo",
       "image \"BCM4345C0 Kestrel MUR\" size=300\njunk 32\n"
       "image \"BCM4345C0 Kestrel TDK\" size=200\nimage \"BCM4345C1 Kestrel USI\" size=180\n"
       "junk 7\nimage \"BCM4350C0 Heron MUR\" size=120\nimage size=64\n"},
      {"back-to-back", "start\ndata 20\nstart\ndesc \"BCM4345C1 Kestrel USI\"\nfinal\n"},
      {"short-records",
       "start length=5\ndesc \"BCM43452A3 Ibis MUR\" length=12\n"
       "desc \"BCM4345C0 x\" length=30 textlength=8\ndata 0\nfinal 0\n"},
      {"two-descriptions",
       "start\ndesc \"BCM4345C0 Old MUR\"\ndesc \"BCM4345C0 New MUR\"\n"
       "fill 40\nfinal\n"},
      {"nul-in-text", "start\ndesc \"BCM4345C0 Kes\\0trel MUR\"\nfinal\n"},
      {"text-to-the-end", "start\ndesc \"BCM4345C1 Kestrel MUR\" length=44 textlength=21\nfinal\n"},
      {"other-code", "start\ndata 8\nbytes 4D FC 02 00 00\nimage \"BCM4350C0 Heron TDK\"\n"},
      {"cut", "start\ndesc \"BCM4345C0 Kestrel MUR\"\ndata 200\nbytes 4C FC"},
      {"start-near-end", "junk 3\nbytes 4C FC 10 00 00 00 00 42 52 43 4D 63 66 67 53\n"},
  };
}

// A description that build_pack refuses is reported and counted, and gives an empty string. The
// caller still writes its seed, with no pack in it, but the program then exits with 1.
std::string pack_bytes_of(const std::string& description) {
  std::string error;
  const std::optional<GeneratedPack> pack = build_pack(description, error);
  if (!pack) {
    std::fprintf(stderr, "make-fuzz-seeds: pack: %s\n", error.c_str());
    ++g_failures;
    return {};
  }
  // The copy is needed: text_of only views the bytes of the pack, which is gone when the function
  // returns.
  return std::string(text_of(pack->bytes));
}

std::string many_images_pack() {
  std::string description;
  // Images 0 to 128 are fillers and the one at i = 129 alone names Kestrel. The past-128 seed asks
  // for that module, so its image lies behind 129 others.
  for (int i = 0; i < 130; ++i) {
    description +=
        i == 129 ? "image \"BCM4345C0 Kestrel MUR\" size=80\n" : "image \"BCM1\" size=60\n";
  }
  return pack_bytes_of(description);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: make-fuzz-seeds OUTPUT_DIR\n", stderr);
    // Wrong usage gives 2, apart from the 1 that stands for seeds that could not be made.
    return 2;
  }
  g_output = argv[1];
  // Has to come before the first seed, since seed makes only the folder below this one.
  make_dir(g_output);

  for (const auto& [name, text] : plist_texts()) {
    seed("plist_fuzz", name, text);
    seed("plist_verdict_fuzz", name, text);
  }

  for (const auto& [name, image] : syscfg_images()) seed("syscfg_fuzz", name, text_of(image));

  const std::vector<uint8_t> syscfg = board_syscfg();
  // A string of its own, because a string_view cannot be joined to a string with + in C++20.
  const std::string separator(kSyscfgSeparator);
  for (const auto& [name, text] : firmware_files()) {
    // The target cuts at the first separator, so the firmware text must not contain that line; the
    // image after it may hold any bytes.
    seed("assembly_fuzz", name, text + separator + std::string(text_of(syscfg)));
  }
  // The single-blob firmware is also paired with two images that each lack one of the calibration
  // keys MtCl and PxCl, so that each missing key is met alone.
  SyscfgImage no_prox;
  no_prox.entries = {syscfg_plain("MtCl", syscfg_ramp(16))};
  for (const auto& [name, text] : firmware_files()) {
    if (name == "single-blob") {
      seed("assembly_fuzz", "single-blob-no-prox",
           text + separator + std::string(text_of(build_syscfg(no_prox))));
    }
    if (name == "single-blob") {
      SyscfgImage prox_only;
      prox_only.entries = {syscfg_plain("PxCl", syscfg_ramp(16))};
      seed("assembly_fuzz", "single-blob-no-multi-touch",
           text + separator + std::string(text_of(build_syscfg(prox_only))));
    }
    // Without a separator take_part gives the whole input to the firmware file and leaves the
    // SysCfg file empty.
    if (name == "blob-array") seed("assembly_fuzz", "no-syscfg", text);
  }

  // The file names are relative and contain no slash, so the target, which turns each slash into
  // an underscore, leaves them as they are. In "skips" the lines before the last name an absent
  // file, a broken one and one without the personality, and only the C2 line can build. In "crlf"
  // a carriage return follows each file name directly.
  const std::pair<const char*, std::string> lists[] = {
      {"first-builds", std::string(kFuzzPersonality) + " " + kFuzzBlobArrayFile + "\n" + "C2 " +
                           kFuzzSingleBlobFile + "\n"},
      {"skips", "# firmware for this board\n\n" + std::string(kFuzzPersonality) + "\tmissing\n" +
                    kFuzzPersonality + " " + kFuzzBrokenFile + "\n" + kFuzzPersonality + " " +
                    kFuzzNoPersonalityFile + "\nC2  \t " + kFuzzSingleBlobFile + "  # spaces\n"},
      {"crlf", std::string("C2 ") + kFuzzSingleBlobFile + "\r\n" + kFuzzPersonality + " " +
                   kFuzzBlobArrayFile + "\r\n"},
      {"leading-blank", std::string(" ") + kFuzzBlobArrayFile + "\n"},
      {"long-line", std::string(300, 'x') + " " + kFuzzBlobArrayFile + "\n" +
                        std::string(250, ' ') + "C2 " + kFuzzSingleBlobFile + "\n"},
      {"no-newline", std::string(kFuzzPersonality) + " " + kFuzzBlobArrayFile},
  };
  for (const auto& [name, text] : lists) seed("firmware_list_fuzz", name, text);

  for (const auto& [name, description] : pack_descriptions()) {
    const std::string pack = pack_bytes_of(description);
    seed("pack_scan_fuzz", name, pack);
    // Three argument lines, then the pack. The module is in lower case here, while the packs spell
    // it Kestrel.
    seed("image_select_fuzz", name, "C-4345_s-C0\nkestrel\nV-m\n" + pack);
  }
  seed("pack_scan_fuzz", "129-images", many_images_pack());
  // The chip string and the module correspond to the BCM43452A3 Ibis text of the entry at index 2.
  seed("image_select_fuzz", "alias",
       "C-43452_s-A3\nIbis\nV-M\n" + pack_bytes_of(pack_descriptions()[2].second));
  seed("image_select_fuzz", "past-128", "C-4345_s-C0\nKestrel\nV-m\n" + many_images_pack());
  // The same chip, NVRAM string and pack as the demo seed; only the module name differs, with 40
  // letters.
  seed("image_select_fuzz", "long-module",
       "C-4345_s-C0\n" + std::string(40, 'k') + "\nV-m\n" +
           pack_bytes_of(pack_descriptions()[0].second));
  // The three line ends give three empty arguments. With fewer, the target would look for the
  // missing ones inside the pack and cut it at its first 0x0A byte.
  seed("image_select_fuzz", "no-fields", "\n\n\n" + pack_bytes_of(pack_descriptions()[0].second));

  // Most literals are split after the second byte because a hexadecimal escape takes in every hex
  // digit that follows: "\x07C-4345" would begin with the single byte 0x7C. Where an underscore or
  // an x comes next, the escape ends by itself.
  const std::pair<const char*, std::string> otps[] = {
      {"chip",
       "C\x07"
       "C-4345_s-C0"},
      {"revision",
       "s\x03"
       "C-4345_s-C0"},
      {"leading", "C\x07__C-4345__s-C0"},
      {"not-a-field", "C\x07xy_C-4345"},
      {"hyphens",
       "C\x07"
       "C-43-45"},
      {"empty",
       "C\x07"
       "C-_s-C0"},
      {"cut",
       "C\x07"
       "C-434567890123"},
      {"vendor",
       "V\x03"
       "V-murata_M-x"},
  };
  for (const auto& [name, text] : otps) seed("otp_fuzz", name, text);

  // Not the count itself: an exit status keeps only the low 8 bits, so 256 failures would look
  // like success.
  return g_failures ? 1 : 0;
}
