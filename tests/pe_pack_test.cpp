// The packer's PE logic on PE files made in the test: the resources it
// reads and writes, the headers of the new section, the checksum, and the
// damaged stubs it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/pe_fixture.h"
#include "tools/pack/icon_group.h"
#include "tools/pack/le_bytes.h"
#include "tools/pack/pack_error.h"
#include "tools/pack/packer.h"
#include "tools/pack/pe_checksum.h"
#include "tools/pack/pe_image.h"
#include "tools/pack/pe_writer.h"
#include "tools/pack/resource_tree.h"
#include "tools/pack/signature_check.h"
#include "tools/pack/version_info.h"

namespace {

using merlavox_pack::Load16;
using merlavox_pack::Load32;
using merlavox_pack::PackError;
using merlavox_pack::Resource;
using merlavox_pack::ResourceKey;
using merlavox_pack::Store32;

// Builds a pack input around the given stub, filling every payload slot with bytes of its own:
// slot i holds 100 + 37 * i copies of 'a' + i. So slot 0 holds 100 'a' and slot 9 holds 433 'j',
// which the signer tests below look for by content. Slot 2 is then emptied.
merlavox_pack::PackInput Input(std::vector<std::uint8_t> stub) {
  merlavox_pack::PackInput input;
  input.stub = std::move(stub);
  for (std::size_t i = 0; i < input.payload.size(); ++i) {
    input.payload[i].assign(100 + 37 * i, static_cast<std::uint8_t>('a' + i));
  }
  input.payload[2].clear();  // an empty file is a payload file too
  return input;
}

// Returns the first resource whose type and name both compare equal, or nullptr when none does.
// The byte-search overload of Find further down takes different argument types.
const Resource* Find(const std::vector<Resource>& resources, const ResourceKey& type,
                     const ResourceKey& name) {
  for (const Resource& r : resources) {
    if (r.type == type && r.name == name) return &r;
  }
  return nullptr;
}

// Packs the stub and returns the PackError message, or a marker string when packing succeeds.
// Exceptions of other types are not caught and fail the calling test.
std::string PackMessage(const std::vector<std::uint8_t>& stub) {
  try {
    merlavox_pack::PackInstaller(Input(stub));
  } catch (const PackError& e) {
    return e.what();
  }
  return "(packed without complaint)";
}

class PackedStub : public testing::TestWithParam<bool> {};

// Runs once for a PE32 stub and once for a PE32+ stub. It reads the packed file's resources back
// through the same reader the packer uses on stubs.
TEST_P(PackedStub, CarriesTheTenFilesAndKeepsEveryOtherResource) {
  const auto input = Input(pe_fixture::MakePe(GetParam(), pe_fixture::StubResources()));
  const merlavox_pack::PeImage packed =
      merlavox_pack::ReadPeImage(merlavox_pack::PackInstaller(input));
  const std::vector<Resource> resources = merlavox_pack::ReadResources(packed);

  std::size_t files = 0;
  // Counts resources of type "FILE" by adding the bool from each comparison.
  for (const Resource& r : resources) files += r.type == ResourceKey::Name("FILE");
  EXPECT_EQ(files, 10u);
  // The ten files are named TEST1 to TEST10, one-based, and each carries the payload slot one
  // below its number.
  for (std::size_t i = 0; i < 10; ++i) {
    const auto name = ResourceKey::Name("TEST" + std::to_string(i + 1));
    const Resource* r = Find(resources, ResourceKey::Name("FILE"), name);
    ASSERT_NE(r, nullptr) << i;
    EXPECT_EQ(r->data, input.payload[i]) << i;
    EXPECT_EQ(r->language, 1031);
    EXPECT_EQ(r->codepage, 0u);
  }
  // Each resource the fixture put into the stub must come out with its type, name, data and
  // language unchanged.
  for (const Resource& kept : pe_fixture::StubResources()) {
    const Resource* r = Find(resources, kept.type, kept.name);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->data, kept.data);
    EXPECT_EQ(r->language, kept.language);
  }
}

// The stub's parsed headers serve as the reference for every comparison below.
TEST_P(PackedStub, AppendsOneSectionAndLeavesTheRestInPlace) {
  const std::vector<std::uint8_t> stub =
      pe_fixture::MakePe(GetParam(), pe_fixture::StubResources());
  const merlavox_pack::PeImage before = merlavox_pack::ReadPeImage(stub);
  const merlavox_pack::PeImage after =
      merlavox_pack::ReadPeImage(merlavox_pack::PackInstaller(Input(stub)));

  // Exactly one section is added, and none is removed or merged.
  ASSERT_EQ(after.sections.size(), before.sections.size() + 1);
  // Every byte of the stub's sections, code and old resources alike.
  const std::size_t headers_end = before.sections.front().raw_offset;
  // Everything from the first section's raw data to the stub's end must reappear at the same file
  // offsets. The headers before that point are excluded because packing rewrites them.
  ASSERT_GE(after.bytes.size(), stub.size());
  EXPECT_TRUE(
      std::equal(stub.begin() + headers_end, stub.end(), after.bytes.begin() + headers_end));
  // The fixture writes its .text section at file offset kFileAlignment with bytes given by
  // TextByte, so this checks the code byte by byte.
  for (std::size_t i = 0; i < pe_fixture::kTextSize; ++i) {
    ASSERT_EQ(after.bytes[pe_fixture::kFileAlignment + i], pe_fixture::TextByte(i));
  }

  const merlavox_pack::SectionHeader& added = after.sections.back();
  EXPECT_EQ(added.name, ".rsrc");
  // The new section starts where the stub ended, so nothing is inserted between old data and new.
  EXPECT_EQ(added.raw_offset, stub.size());
  EXPECT_EQ(added.raw_offset % after.file_alignment, 0u);
  EXPECT_EQ(added.raw_size % after.file_alignment, 0u);
  EXPECT_EQ(added.raw_offset + added.raw_size, after.bytes.size());
  const merlavox_pack::SectionHeader& last = before.sections.back();
  // The new section's virtual address follows the end of the stub's last section, rounded up to
  // the section alignment.
  EXPECT_EQ(added.virtual_address, merlavox_pack::AlignUp(last.virtual_address + last.virtual_size,
                                                          after.section_alignment));
  // The resource data directory must point at the new section alone, so the stub's old resource
  // section is no longer referenced.
  EXPECT_EQ(after.Directory(merlavox_pack::kResourceDirectory).address, added.virtual_address);
  EXPECT_EQ(after.Directory(merlavox_pack::kResourceDirectory).size, added.virtual_size);
  EXPECT_EQ(after.size_of_image, merlavox_pack::AlignUp(added.virtual_address + added.virtual_size,
                                                        after.section_alignment));
  // At optional header offset 8 both PE32 and PE32+ hold SizeOfInitializedData. The packer must
  // grow it by exactly the new section's raw size.
  const std::size_t initialized = after.optional_offset + 8;
  EXPECT_EQ(Load32(after.bytes, initialized, "") - Load32(before.bytes, initialized, ""),
            added.raw_size);
  // The stored CheckSum must equal the checksum recomputed over the packed bytes, with the field
  // itself counted as zero.
  EXPECT_EQ(Load32(after.bytes, after.ChecksumOffset(), ""),
            merlavox_pack::PeChecksum(after.bytes, after.ChecksumOffset()));
}

// Packing the same input twice must yield identical bytes, so the output can hold nothing that
// varies between runs.
TEST_P(PackedStub, SameInputsGiveTheSameBytes) {
  const auto input = Input(pe_fixture::MakePe(GetParam(), pe_fixture::StubResources()));
  const auto first = merlavox_pack::PackInstaller(input);
  EXPECT_EQ(merlavox_pack::PackInstaller(input), first);
}

// The bool parameter chooses the stub kind: false gives PE32, true gives PE32+. The lambda turns
// it into the test name.
INSTANTIATE_TEST_SUITE_P(Pe32AndPe32Plus, PackedStub, testing::Bool(),
                         [](const auto& info) { return info.param ? "pe32plus" : "pe32"; });

// Resources are given out of order here, mixing named and numbered keys at both the type and the
// name level.
TEST(ResourceSection, DirectoriesAreSortedNamesFirstAndCarryNoTimeStamp) {
  std::vector<Resource> resources = {
      {ResourceKey::Id(16), ResourceKey::Id(1), 1031, 0, {1}},
      {ResourceKey::Name("FILE"), ResourceKey::Name("TEST2"), 1031, 0, {2}},
      {ResourceKey::Name("FILE"), ResourceKey::Name("TEST10"), 1031, 0, {3}},
      {ResourceKey::Id(3), ResourceKey::Id(2), 1031, 0, {4}},
      {ResourceKey::Name("FILE"), ResourceKey::Name("TEST1"), 1031, 0, {5}},
      {ResourceKey::Name("BIN"), ResourceKey::Id(7), 1033, 0, {6}},
  };
  const auto section = merlavox_pack::BuildResourceSection(resources, 0x5000);
  // Offsets 4, 12 and 14 of a resource directory table hold TimeDateStamp, NumberOfNamedEntries
  // and NumberOfIdEntries. The root counts two named types and two numbered types.
  EXPECT_EQ(Load32(section, 4, ""), 0u);   // TimeDateStamp
  EXPECT_EQ(Load16(section, 12, ""), 2u);  // named: BIN, FILE
  EXPECT_EQ(Load16(section, 14, ""), 2u);  // numbered: 3, 16

  // The same resources are written into a fixture PE and read back. The read order then shows the
  // order of the tree's entries.
  const auto pe = merlavox_pack::ReadPeImage(pe_fixture::MakePe(false, resources));
  const auto read = merlavox_pack::ReadResources(pe);
  std::vector<std::pair<std::string, std::uint8_t>> order;
  for (const Resource& r : read) {
    const auto key = r.name.named ? std::string(r.name.name.begin(), r.name.name.end())
                                  : std::to_string(r.name.id);
    // Each resource is tagged by its name, or by its id as text, together with its single data
    // byte, so the list shows the order they came back in.
    order.emplace_back(key, r.data.at(0));
  }
  // Named types come first, BIN before FILE, then ids 3 and 16. Within FILE the names compare as
  // strings, so TEST10 falls between TEST1 and TEST2.
  const std::vector<std::pair<std::string, std::uint8_t>> expected = {
      {"7", 6}, {"TEST1", 5}, {"TEST10", 3}, {"TEST2", 2}, {"2", 4}, {"1", 1}};
  EXPECT_EQ(order, expected);
}

TEST(ResourceKeyOrder, NamesCompareAsUpperCaseBeforeNumbers) {
  // Any name sorts before any id, whatever its letters.
  EXPECT_TRUE(merlavox_pack::KeyLess(ResourceKey::Name("zeta"), ResourceKey::Id(1)));
  EXPECT_FALSE(merlavox_pack::KeyLess(ResourceKey::Id(1), ResourceKey::Name("ZETA")));
  // '_' (0x5F) lies between the upper-case and the lower-case letters:
  // compared as upper case, "a" comes before "_X", though 'a' > '_'.
  EXPECT_TRUE(merlavox_pack::KeyLess(ResourceKey::Name("a"), ResourceKey::Name("_X")));
  EXPECT_FALSE(merlavox_pack::KeyLess(ResourceKey::Name("_X"), ResourceKey::Name("a")));
  // "abc" against "ABD" compares as "ABC" against "ABD", so case does not decide the order.
  EXPECT_TRUE(merlavox_pack::KeyLess(ResourceKey::Name("abc"), ResourceKey::Name("ABD")));
  // Ids compare as numbers: 2 before 10, unlike the string order of the names.
  EXPECT_TRUE(merlavox_pack::KeyLess(ResourceKey::Id(2), ResourceKey::Id(10)));
  // Matches ignores case between names, and a name never matches an id.
  EXPECT_TRUE(ResourceKey::Name("MainIcon").Matches(ResourceKey::Name("MAINICON")));
  EXPECT_FALSE(ResourceKey::Name("MAINICON").Matches(ResourceKey::Id(1)));
}

TEST(PeChecksum, FoldsCarriesSkipsItsFieldAndAddsTheLength) {
  // Words 0x0001 and 0x0002, length 4.
  EXPECT_EQ(merlavox_pack::PeChecksum(std::vector<std::uint8_t>{1, 0, 2, 0}, 100), 3u + 4);
  // 0xFFFF + 0x0002 carries into the low word: 0x0002, length 4.
  EXPECT_EQ(merlavox_pack::PeChecksum(std::vector<std::uint8_t>{0xFF, 0xFF, 2, 0}, 100), 2u + 4);
  // The field's own bytes count as 0; an odd last byte is a word of its own.
  EXPECT_EQ(merlavox_pack::PeChecksum(std::vector<std::uint8_t>{9, 9, 9, 9, 5}, 0), 5u + 5);
}

// The checksum as the format defines it: 16-bit words, each carry folded
// back at once, the field's words taken as 0.
std::uint32_t ChecksumWordByWord(const std::vector<std::uint8_t>& file, std::size_t field) {
  // Folding after every word keeps sum at most 0xFFFF. The largest case, 0xFFFF + 0xFFFF =
  // 0x1FFFE, folds to 0xFFFE + 1 = 0xFFFF, so the next addition cannot overflow 32 bits.
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < file.size(); i += 2) {
    std::uint32_t word = file[i];
    // On an odd-length file the last byte becomes a word with a zero high byte.
    if (i + 1 < file.size()) word |= static_cast<std::uint32_t>(file[i + 1]) << 8;
    // Zeroes each word that starts inside the four field bytes. The fields used below are even, so
    // exactly two words are zeroed.
    if (i >= field && i < field + 4) word = 0;
    sum += word;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  // The file length is added after the final fold, as a 32-bit value.
  return sum + static_cast<std::uint32_t>(file.size());
}

// The writer sums the file as it passes, in pieces of whatever sizes the
// resources give, odd ones too: every split gives the format's checksum.
TEST(PeChecksum, SummedInPiecesOfAnySizeIsTheWordByWordSum) {
  // An odd size of 1001 ensures the last byte forms a word of its own.
  std::vector<std::uint8_t> file(1001);
  std::uint32_t state = 7;
  for (auto& b : file) {
    // A fixed linear congruential sequence makes the bytes the same on every run.
    state = state * 1103515245 + 12345;
    // Setting the top two bits makes every byte at least 0xC0, so any two words sum past 0xFFFF
    // and each step must fold.
    b = static_cast<std::uint8_t>(state >> 24 | 0xC0);  // high bytes: carries on every word
  }
  // Fields at the start, in the middle, and at 996, where the four bytes end just before the odd
  // final byte.
  for (const std::size_t field : {std::size_t{0}, std::size_t{130}, std::size_t{996}}) {
    const std::uint32_t expected = ChecksumWordByWord(file, field);
    EXPECT_EQ(merlavox_pack::PeChecksum(file, field), expected) << field;
    // PeChecksumSum takes no field position, so it is fed a copy with the field already zeroed.
    // Its result must still match the sum that skips the field.
    std::vector<std::uint8_t> zeroed = file;
    std::fill_n(zeroed.begin() + static_cast<std::ptrdiff_t>(field), 4, 0);
    // Every split point from 0 to the full size is tried, odd ones included, so a piece can end in
    // the middle of a word and leave half of it to the next piece.
    for (std::size_t split = 0; split <= file.size(); ++split) {
      // For each split the middle piece can be empty, half the remaining bytes, or everything up
      // to the end. In that last case the third piece is empty.
      for (const std::size_t second : {split, (split + file.size()) / 2, file.size()}) {
        merlavox_pack::PeChecksumSum sum;
        const std::span<const std::uint8_t> bytes(zeroed);
        sum.Add(bytes.first(split));
        sum.Add(bytes.subspan(split, second - split));
        sum.Add(bytes.subspan(second));
        // ASSERT stops at the first failing split, so one fault does not produce hundreds of
        // repeated failures.
        ASSERT_EQ(sum.Result(), expected) << field << " split at " << split << ", " << second;
      }
    }
  }
}

// --- damaged stubs -------------------------------------------------------

std::vector<std::uint8_t> Stub() {
  // A PE32 stub carrying the fixture's stub resources, which the packer accepts as it is.
  return pe_fixture::MakePe(false, pe_fixture::StubResources());
}

std::size_t OptionalHeader() {
  // The optional header follows the four-byte PE signature and the 20-byte COFF file header.
  return pe_fixture::kPeOffset + 24;
}

// Names one damaged stub, the function that builds it, and text that must appear in the refusal.
struct Damage {
  const char* name;
  std::vector<std::uint8_t> (*make)();
  const char* message;  // a part of the message
};

void PrintTo(const Damage& d, std::ostream* os) {
  *os << d.name;
}

const Damage kDamages[] = {
    {"empty", [] { return std::vector<std::uint8_t>{}; }, "not a PE file: no MZ header"},
    {"wrong_mz_magic",
     [] {
       auto s = Stub();
       s[0] = 'Z';
       return s;
     },
     "not a PE file: no MZ header"},
    {"no_pe_signature",
     [] {
       auto s = Stub();
       s[pe_fixture::kPeOffset + 1] = 'X';
       return s;
     },
     "no PE signature"},
    {"pe_offset_past_the_end",
     [] {
       auto s = Stub();
       // Offset 60 of the MZ header holds the PE header's file offset. Pointing it far past the
       // end leaves no signature to find.
       Store32(s, 60, 0xFFFFFFF0);
       return s;
     },
     "no PE signature"},
    {"wrong_optional_magic",
     [] {
       auto s = Stub();
       // This changes the low byte of the PE32 magic 0x10B, which gives the 0x10C named in the
       // message.
       s[OptionalHeader()] = 0x0C;
       return s;
     },
     "optional header magic 0x10C"},
    {"truncated_in_the_headers",
     [] {
       auto s = Stub();
       // The file now ends 60 bytes past the PE header's start, partway through the optional
       // header.
       s.resize(pe_fixture::kPeOffset + 60);
       return s;
     },
     "truncated PE"},
    {"truncated_in_a_section",
     [] {
       auto s = Stub();
       // Cutting 0x300 bytes off the end shortens .rsrc, the stub's last section, below its raw
       // size.
       s.resize(s.size() - 0x300);
       return s;
     },
     "truncated PE: section .rsrc"},
    {"resource_directory_out_of_range",
     [] {
       auto s = Stub();
       // The PE32 data directories start at optional header offset 96, and entry 2 is the resource
       // directory. Its RVA is moved out of every section.
       Store32(s, OptionalHeader() + 96 + 16, 0x00F00000);
       return s;
     },
     "the resource directory lies outside the file"},
    {"resource_data_out_of_range",
     [] {
       auto s = Stub();
       // The first data entry follows the tables; find it by its RVA.
       for (std::size_t at = 0x600; at + 4 <= s.size(); ++at) {
         const std::uint32_t rva = merlavox_pack::Load32(s, at, "");
         if (rva > pe_fixture::kResourceRva && rva < pe_fixture::kResourceRva + 0x1000 &&
             merlavox_pack::Load32(s, at + 4, "") < 0x200) {
           // Only the data RVA changes, so the directory tables stay readable and the fault
           // appears only when the data is read.
           Store32(s, at, 0x7FFF0000);
           break;
         }
       }
       return s;
     },
     "a resource's data lies outside the file"},
    {"resource_directory_loop",
     [] {
       auto s = Stub();
       // The root table's 16-byte header is followed by its entries, each an id or name plus an
       // offset. Setting the high bit with offset 0 makes the first type's subdirectory the root
       // again.
       Store32(s, 0x600 + 16 + 4, 0x80000000);  // the first type points at the root
       return s;
     },
     "refers to one table twice"},
    {"plain_program_without_resources", [] { return pe_fixture::MakePe(false, {}); },
     "not a Setup_Merlavox stub: it has no resources"},
    {"another_programs_version_block",
     [] { return pe_fixture::MakePe(true, pe_fixture::StubResources(u"Notepad")); },
     "not a Setup_Merlavox stub: its version block names another program"},
    {"no_version_block",
     [] {
       auto r = pe_fixture::StubResources();
       // Type 16 is the version resource, so this stub keeps every resource except its version
       // block.
       std::erase_if(r, [](const Resource& x) { return x.type == ResourceKey::Id(16); });
       return pe_fixture::MakePe(false, r);
     },
     "not a Setup_Merlavox stub: it has no version block"},
    {"no_report_strings",
     [] {
       auto r = pe_fixture::StubResources();
       // Type 6 is the string table type, so every string table is removed.
       std::erase_if(r, [](const Resource& x) { return x.type == ResourceKey::Id(6); });
       return pe_fixture::MakePe(false, r);
     },
     "lacks the error report's string table"},
    // An installer in the stub's place would come out with two payload
    // sections, one of them dead; a signature could not cover the payload.
    {"an_installer_that_holds_a_payload",
     [] {
       auto r = pe_fixture::StubResources();
       // A FILE resource in the stub marks it as an already packed installer.
       r.push_back({ResourceKey::Name("FILE"), ResourceKey::Name("TEST3"), 1031, 0,
                    pe_fixture::Bytes("old")});
       return pe_fixture::MakePe(false, r);
     },
     "an installer that already holds a payload, not a stub"},
    {"a_signed_file",
     [] {
       auto s = Stub();
       const auto size = static_cast<std::uint32_t>(s.size());
       s.resize(s.size() + 0x48, 0xCE);
       // Data directory entry 4 is the certificate table, at optional header offset 96 + 32. It is
       // given the file's old end and the 0x48 bytes appended there.
       Store32(s, OptionalHeader() + 96 + 32, size);
       Store32(s, OptionalHeader() + 96 + 36, 0x48);
       return s;
     },
     "signed, not a stub as the kit ships it"},
    {"no_room_for_a_section_header",
     [] {
       auto s = Stub();
       // The headers end right after the two section headers.
       const std::uint32_t table_end = static_cast<std::uint32_t>(OptionalHeader() + 224 + 80);
       // SizeOfHeaders, at optional header offset 60, is set to end right at the section table.
       Store32(s, OptionalHeader() + 60, table_end);
       const std::size_t text_header = OptionalHeader() + 224;
       // Offset 20 of a section header holds PointerToRawData. With .text's data starting at the
       // table's end, no gap is left for a third header.
       Store32(s, text_header + 20, table_end);  // .text's raw data moved up against them
       return s;
     },
     "no room for one more section header"},
};

class DamagedStub : public testing::TestWithParam<Damage> {};

TEST_P(DamagedStub, IsRefusedWithItsMessage) {
  // Checks only for a substring of the message, so wording around it may change without breaking
  // the table.
  const std::string message = PackMessage(GetParam().make());
  EXPECT_NE(message.find(GetParam().message), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(Table, DamagedStub, testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

// Each kind of stub has its largest image: a PE32's ends at 1 GiB, so that
// 32-bit Windows has room to map it, a PE32+'s below 2 GiB, which Windows
// loads no image of.
struct ImageLimit {
  const char* name;
  bool pe32_plus;
  // The refusal text below gives 1073745920, which is 1 GiB plus 4096. The refused image is larger
  // than the limit by that one step.
  std::uint64_t largest;  // SizeOfImage
  const char* says;       // when it is passed
};

void PrintTo(const ImageLimit& l, std::ostream* os) {
  *os << l.name;
}

const ImageLimit kImageLimits[] = {
    {"pe32", false, 0x40000000,
     "would make the PE32 installer's image 1073745920 bytes; it may have at most 1073741824 "
     "(1 GiB), so that 32-bit Windows has room to start it. Use the PE32+ stub, "
     "stubs/Setup_Merlavox-stub-win64.exe"},
    {"pe32plus", true, 0x7FFFF000, "would make the image 2 GiB or larger"},
};

class ImageSize : public testing::TestWithParam<ImageLimit> {
 protected:
  // The installer planned with Beispiel.dbmvx of size bytes and the other
  // files empty: sizes alone, nothing to read.
  merlavox_pack::InstallerPlan Plan(std::uint64_t size) const {
    std::array<merlavox_pack::PayloadFile, merlavox_pack::kPayloadCount> payload;
    payload[6].size = size;
    return merlavox_pack::PlanPackedInstaller(pe_, merlavox_pack::InstallerResources(pe_, input_),
                                              payload);
  }
  // Returns the ImageTooLarge message, or "(planned)" if the size fits. Any other exception
  // escapes and fails the test.
  std::string Refusal(std::uint64_t size) const {
    try {
      Plan(size);
    } catch (const merlavox_pack::ImageTooLarge& e) {
      return e.what();
    }
    return "(planned)";
  }

  // Members are initialized in declaration order, so input_ must stay above pe_, which parses
  // input_.stub.
  merlavox_pack::PackInput input_ =
      Input(pe_fixture::MakePe(GetParam().pe32_plus, pe_fixture::StubResources()));
  merlavox_pack::PeImage pe_ = merlavox_pack::ReadPeImage(input_.stub);
};

TEST_P(ImageSize, TheLargestImageIsPlannedAndOneByteMoreIsRefused) {
  // MaxImageSize is compared in whole section-alignment units, since integer division drops the
  // remainder.
  EXPECT_EQ(merlavox_pack::MaxImageSize(GetParam().pe32_plus) / pe_fixture::kSectionAlignment,
            GetParam().largest / pe_fixture::kSectionAlignment);
  const merlavox_pack::InstallerPlan empty = Plan(0);
  // The new section's header follows the stub's existing headers in the planned head. Offset 12 of
  // that header holds its VirtualAddress.
  const std::size_t header_at =
      pe_.section_table_offset + merlavox_pack::kSectionHeaderSize * pe_.sections.size();
  const std::uint32_t rva = merlavox_pack::Load32(empty.head, header_at + 12, "");
  // The file's data follow the rest of the section, up to the image's end.
  const std::uint64_t room = GetParam().largest - rva - empty.section.size;
  const merlavox_pack::InstallerPlan largest = Plan(room);
  EXPECT_EQ(largest.image_size, GetParam().largest);
  // Offset 56 of the optional header is SizeOfImage in both PE32 and PE32+.
  EXPECT_EQ(merlavox_pack::Load32(largest.head, OptionalHeader() + 56, ""), GetParam().largest);
  // One more byte pushes the image past the limit, since SizeOfImage is rounded up to the next
  // section alignment.
  const std::string refused = Refusal(room + 1);
  EXPECT_NE(refused.find(GetParam().says), std::string::npos) << refused;
}

// A stub whose sections already reach near the limit: the installer is
// written with a small payload, and refused with a large one before any of
// it is copied.
TEST_P(ImageSize, APayloadPastTheLimitIsRefusedAndNoneIsWritten) {
  // .text moved up to 2 MiB below the limit.
  const std::size_t optional_size = GetParam().pe32_plus ? 240 : 224;
  // Moves the first section header's VirtualAddress to below 2 MiB under the limit, rounded down
  // to 4 KiB. For PE32, 0x40000001 - 0x200000 masked gives 0x3FE00000.
  Store32(input_.stub, OptionalHeader() + optional_size + 12,
          static_cast<std::uint32_t>(GetParam().largest + 1 - (2u << 20)) & ~0xFFFu);
  // With the stub's original small payload the image still fits.
  EXPECT_NO_THROW(merlavox_pack::PackInstaller(input_));
  // Three MiB in payload slot 0 goes beyond the 2 MiB left, so the packer must refuse.
  input_.payload[0].assign(3 << 20, 0x5A);
  const std::string message = [&] {
    try {
      merlavox_pack::PackInstaller(input_);
    } catch (const merlavox_pack::ImageTooLarge& e) {
      return std::string(e.what());
    }
    return std::string("(packed)");
  }();
  // For PE32 only the fixed start of the message is checked, since its table text names a byte
  // count that does not apply here.
  EXPECT_NE(message.find(GetParam().pe32_plus ? GetParam().says : "PE32 installer's image"),
            std::string::npos)
      << message;
}

INSTANTIATE_TEST_SUITE_P(Kinds, ImageSize, testing::ValuesIn(kImageLimits),
                         [](const auto& info) { return std::string(info.param.name); });

// --- version and icon ----------------------------------------------------

TEST(Version, SetsTheFixedNumbersAndTheVersionStrings) {
  auto input = Input(Stub());
  // Version 2.5.0.65535 gives a high word of 2 << 16 | 5 = 0x00020005 and a low word of 0 << 16 |
  // 65535 = 0x0000FFFF.
  input.version = merlavox_pack::VersionNumber{2, 5, 0, 65535};
  const auto packed = merlavox_pack::ReadPeImage(merlavox_pack::PackInstaller(input));
  const auto resources = merlavox_pack::ReadResources(packed);
  const Resource* block = Find(resources, ResourceKey::Id(16), ResourceKey::Id(1));
  ASSERT_NE(block, nullptr);
  const auto root = merlavox_pack::ReadVersionBlock(block->data);
  // In the fixed file info, offsets 8 and 12 hold the file version and offsets 16 and 20 the
  // product version. Both are set to the same number.
  EXPECT_EQ(Load32(root.value, 8, ""), 0x00020005u);
  EXPECT_EQ(Load32(root.value, 12, ""), 0x0000FFFFu);
  EXPECT_EQ(Load32(root.value, 16, ""), 0x00020005u);
  EXPECT_EQ(Load32(root.value, 20, ""), 0x0000FFFFu);
  EXPECT_EQ(merlavox_pack::FindVersionString(root, u"FileVersion"), u"2.5.0.65535");
  // Only the strings the block had: no ProductVersion string appears.
  EXPECT_EQ(merlavox_pack::FindVersionString(root, u"ProductVersion"), std::nullopt);
  // Strings that are not version strings keep their old values.
  EXPECT_EQ(merlavox_pack::FindVersionString(root, u"InternalName"), u"Setup_Merlavox");
  // The block's first word is its total length, which must match the rewritten size.
  EXPECT_EQ(Load16(block->data, 0, ""), block->data.size());
}

TEST(Version, ABlockReadAndWrittenBackIsUnchanged) {
  const auto block = pe_fixture::VersionBlock(u"Setup_Merlavox");
  // A block that is read and then written must come back byte for byte, so the reader and writer
  // agree on lengths and padding.
  EXPECT_EQ(merlavox_pack::WriteVersionBlock(merlavox_pack::ReadVersionBlock(block)), block);
}

TEST(Version, NumbersAreFourPartsOf16Bits) {
  using V = merlavox_pack::VersionNumber;
  EXPECT_EQ(merlavox_pack::ParseVersionNumber("1.0.0.13"), (V{1, 0, 0, 13}));
  EXPECT_EQ(merlavox_pack::ParseVersionNumber("65535.0.0.0"), (V{65535, 0, 0, 0}));
  for (const char* bad :
       {"", "1.2.3", "1.2.3.4.5", "1..2.3", "1.2.3.65536", "1.2.3.x", "1.2.3.4."}) {
    EXPECT_EQ(merlavox_pack::ParseVersionNumber(bad), std::nullopt) << bad;
  }
}

std::vector<std::uint8_t> IcoFile(const std::vector<std::vector<std::uint8_t>>& images) {
  // The ICO header holds reserved 0, type 1 for icons, and the image count in its low byte.
  std::vector<std::uint8_t> ico = {0, 0, 1, 0, static_cast<std::uint8_t>(images.size()), 0};
  // The images start after the 6-byte header and one 16-byte entry each. With two images the first
  // image starts at offset 38.
  std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    const std::uint8_t size = static_cast<std::uint8_t>(16 * (i + 1));
    // Width and height of 16 * (i + 1), no palette, one plane, 32 bits per pixel.
    ico.insert(ico.end(), {size, size, 0, 0, 1, 0, 32, 0});
    merlavox_pack::Append32(ico, static_cast<std::uint32_t>(images[i].size()));
    merlavox_pack::Append32(ico, offset);
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  for (const auto& image : images) ico.insert(ico.end(), image.begin(), image.end());
  return ico;
}

TEST(Icon, ReplacesTheGroupAndItsImages) {
  auto input = Input(Stub());
  const std::vector<std::vector<std::uint8_t>> images = {pe_fixture::Bytes("first image"),
                                                         pe_fixture::Bytes("second, larger image")};
  input.icon = IcoFile(images);
  const auto resources =
      merlavox_pack::ReadResources(merlavox_pack::ReadPeImage(merlavox_pack::PackInstaller(input)));
  const Resource* group =
      Find(resources, ResourceKey::Id(merlavox_pack::kRtGroupIcon), ResourceKey::Name("MAINICON"));
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->language, 1031);
  // The group holds a 6-byte header and one 14-byte entry per image, with no file offsets in it.
  ASSERT_EQ(group->data.size(), 6u + 14 * 2);
  EXPECT_EQ(Load16(group->data, 4, ""), 2u);
  std::vector<std::vector<std::uint8_t>> carried;
  for (std::size_t i = 0; i < 2; ++i) {
    // Each group entry keeps the ICO entry's fields but ends in a 16-bit icon id at offset 12, in
    // place of the file offset.
    const std::size_t entry = 6 + 14 * i;
    EXPECT_EQ(group->data[entry], 16 * (i + 1));  // the width, from the file's entry
    EXPECT_EQ(Load32(group->data, entry + 8, ""), images[i].size());
    // Follows each group entry's id to its icon resource, so each image is checked under the id
    // the group gives it.
    const Resource* icon = Find(resources, ResourceKey::Id(merlavox_pack::kRtIcon),
                                ResourceKey::Id(Load16(group->data, entry + 12, "")));
    ASSERT_NE(icon, nullptr);
    carried.push_back(icon->data);
  }
  EXPECT_EQ(carried, images);
  std::size_t icons = 0;
  for (const Resource& r : resources) icons += r.type == ResourceKey::Id(merlavox_pack::kRtIcon);
  // Counting every icon resource shows the stub's own image was removed and not left beside the
  // new ones.
  EXPECT_EQ(icons, 2u);  // the old image is gone
}

TEST(Icon, ADamagedIcoFileIsRefused) {
  // Refused files: one with no bytes, one with type 2 and a count of 1 but no entries, and an icon
  // file with a count of 0.
  for (std::vector<std::uint8_t> ico :
       {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0, 0, 2, 0, 1, 0},
        std::vector<std::uint8_t>{0, 0, 1, 0, 0, 0}}) {
    auto input = Input(Stub());
    input.icon = ico;
    EXPECT_THROW(merlavox_pack::PackInstaller(input), PackError);
  }
  auto input = Input(Stub());
  auto ico = IcoFile({pe_fixture::Bytes("image")});
  // The last image's recorded size now reaches one byte past the file's end.
  ico.resize(ico.size() - 1);  // the image reaches past the end
  input.icon = ico;
  EXPECT_THROW(merlavox_pack::PackInstaller(input), PackError);
}

// --- the signed file read back ----------------------------------------------

using Bytes = std::vector<std::uint8_t>;

void SetChecksum(Bytes& file) {
  const auto pe = merlavox_pack::ReadPeImage(file);
  // Recomputes the CheckSum over the file with its own field counted as zero, then stores it in
  // that field.
  Store32(file, pe.ChecksumOffset(), merlavox_pack::PeChecksum(file, pe.ChecksumOffset()));
}

// A certificate table of entries of the given data sizes at the end of the
// file, as a signer adds it: padded to 8 bytes, the directory pointing at
// it, the checksum set.
Bytes Signed(Bytes file, std::vector<std::size_t> entries = {0x40}, std::uint16_t type = 2) {
  const auto pe = merlavox_pack::ReadPeImage(file);
  merlavox_pack::PadTo(file, 8);
  const auto at = static_cast<std::uint32_t>(file.size());
  for (const std::size_t size : entries) {
    // Each entry's length counts its 8-byte header but not the padding. A 0x3D-byte entry gives a
    // length of 0x45 and takes up 0x48 bytes.
    merlavox_pack::Append32(file, static_cast<std::uint32_t>(8 + size));
    // Revision 0x0200, followed by the certificate type: 2 for PKCS#7 signed data, 1 for X.509.
    merlavox_pack::Append16(file, 0x0200);
    merlavox_pack::Append16(file, type);
    file.insert(file.end(), size, 0x30);
    merlavox_pack::PadTo(file, 8);
  }
  Store32(file, pe.DirectoryOffset(merlavox_pack::kCertificateDirectory), at);
  // The directory size covers every entry including its padding, up to the new end of the file.
  Store32(file, pe.DirectoryOffset(merlavox_pack::kCertificateDirectory) + 4,
          static_cast<std::uint32_t>(file.size() - at));
  SetChecksum(file);
  return file;
}

struct SignerFault {
  const char* name;
  Bytes (*sign)(const Bytes& packed);
  // An empty says string means the signed copy must be accepted.
  const char* says;  // empty: accepted
};

void PrintTo(const SignerFault& f, std::ostream* os) {
  *os << f.name;
}

// Returns the offset of the first occurrence of part, or file.size() when it does not occur.
std::size_t Find(const Bytes& file, const Bytes& part) {
  return static_cast<std::size_t>(std::search(file.begin(), file.end(), part.begin(), part.end()) -
                                  file.begin());
}

std::size_t CertificateEntry(bool pe32_plus) {
  // Data directories start at offset 96 in PE32 and 112 in PE32+, with 8 bytes per entry.
  return OptionalHeader() + (pe32_plus ? 112 : 96) + 8 * merlavox_pack::kCertificateDirectory;
}

const SignerFault kSignerFaults[] = {
    {"one_signature", [](const Bytes& p) { return Signed(p); }, ""},
    {"one_signature_of_odd_length", [](const Bytes& p) { return Signed(p, {0x3D}); }, ""},
    {"nothing_signed", [](const Bytes& p) { return p; }, "left the file unsigned"},
    {"bytes_after_the_signature",
     [](const Bytes& p) {
       Bytes s = Signed(p);
       s.insert(s.end(), {'j', 'u', 'n', 'k'});
       SetChecksum(s);
       return s;
     },
     "left 4 bytes after the signature, which must end the file"},
    {"a_payload_file_changed",
     [](const Bytes& p) {
       Bytes s = Signed(p);
       // Payload slot 9 is the only one made of 433 'j' bytes. Offset 100 into it lies inside that
       // file's data.
       s[Find(s, Bytes(433, 'j')) + 100] ^= 1;  // Setup.lst's bytes
       SetChecksum(s);
       return s;
     },
     "changed the payload file Setup.lst"},
    {"the_code_changed",
     [](const Bytes& p) {
       Bytes s = Signed(p);
       // A bit in the installer's own bytes changes, and the checksum is reset so that only the
       // content check can catch it.
       s[0x205] ^= 1;
       SetChecksum(s);
       return s;
     },
     "changed the installer's bytes at offset 0x205"},
    {"two_entries",
     [](const Bytes& p) {
       return Signed(p, {0x40, 0x20});
     },
     "does not hold exactly one signature"},
    {"an_x509_entry", [](const Bytes& p) { return Signed(p, {0x40}, 1); },
     "no Authenticode (PKCS#7) signature"},
    {"bytes_between_installer_and_signature",
     [](const Bytes& p) {
       Bytes padded = p;
       // The 8 added zero bytes keep the size's remainder modulo 8, so Signed adds no padding of
       // its own and the table starts 8 bytes later.
       padded.resize(p.size() + 8, 0);
       return Signed(padded);
     },
     "added 8 bytes between the installer and its signature"},
    {"a_signature_off_its_boundary",
     [](const Bytes& p) {
       Bytes s = Signed(p);
       // Four bytes are inserted where the table began, and the directory is moved to follow them,
       // so the table no longer sits on an 8-byte boundary.
       s.insert(s.begin() + static_cast<std::ptrdiff_t>(p.size()), 4, 0);
       Store32(s, CertificateEntry(false), static_cast<std::uint32_t>(p.size() + 4));
       SetChecksum(s);
       return s;
     },
     "not on an 8-byte boundary"},
    {"a_signature_inside_the_installer",
     [](const Bytes& p) {
       Bytes s = Signed(p);
       // The table now claims to start at offset 0x200, overlapping the installer's bytes and
       // running to the end of the file.
       Store32(s, CertificateEntry(false), 0x200);
       Store32(s, CertificateEntry(false) + 4, static_cast<std::uint32_t>(s.size() - 0x200));
       SetChecksum(s);
       return s;
     },
     "inside the installer's bytes"},
    {"a_signature_past_the_end",
     [](const Bytes& p) {
       Bytes s = Signed(p);
       // A size of 0x1000 reaches past the end, since the table only holds 0x48 bytes.
       Store32(s, CertificateEntry(false) + 4, 0x1000);
       SetChecksum(s);
       return s;
     },
     "reaches past the end of the file"},
    {"a_wrong_checksum",
     [](const Bytes& p) {
       Bytes s = Signed(p);
       // Optional header offset 64 is the CheckSum. It is changed after Signed set it and is not
       // recomputed.
       s[OptionalHeader() + 64] ^= 0x10;
       return s;
     },
     "left a wrong checksum"},
    {"no_longer_a_pe_file",
     [](const Bytes& p) {
       Bytes s = Signed(p);
       // Breaking the first byte of the PE signature leaves a file the reader cannot parse.
       s[pe_fixture::kPeOffset] = 'X';
       return s;
     },
     "left a file that is no longer a PE file"},
    {"another_machine",
     [](const Bytes& p) {
       Bytes s = Signed(p);
       // Offset 4 past the PE signature is the COFF Machine field. 0x8664 is the AMD64 machine
       // type.
       merlavox_pack::Store16(s, pe_fixture::kPeOffset + 4, 0x8664);
       SetChecksum(s);
       return s;
     },
     "changed the kind of the PE file"},
};

class SignedCopy : public testing::TestWithParam<SignerFault> {};

TEST_P(SignedCopy, IsAcceptedOnlyAsASignerShouldLeaveIt) {
  // The packed bytes serve as the reference, and the signed copy is checked against them.
  const Bytes packed = merlavox_pack::PackInstaller(Input(Stub()));
  const Bytes signed_file = GetParam().sign(packed);
  std::string said = "(accepted)";
  try {
    merlavox_pack::CheckSignedCopy(merlavox_pack::MemoryBytes(packed),
                                   merlavox_pack::MemoryBytes(signed_file), "the signer");
  } catch (const PackError& e) {
    said = e.what();
  }
  // An empty says string means any refusal fails the test.
  if (*GetParam().says == 0) {
    EXPECT_EQ(said, "(accepted)");
  } else {
    // Every refusal must start with the name passed in, followed by a space.
    EXPECT_EQ(said.rfind("the signer ", 0), 0u) << said;
    EXPECT_NE(said.find(GetParam().says), std::string::npos) << said;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SignedCopy, testing::ValuesIn(kSignerFaults),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
