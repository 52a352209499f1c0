/*
 * Keeps the INFO ids that a WAVE block stores and maps format tags to display names. InfoIdIndex
 * and NewInfoList both rely on the order of InfoChunkIds: the index of an id there is also the
 * slot of its entry in a TMMInfoList. FormatTagName looks a tag up in a table that is searched
 * from the top.
 */
#include "engine/sources/MMRIFF.h"

using cuewell::platform::MakeFourCC;

// The order of this table is the order of TMMInfoList entries and of writing back. Reordering it
// changes the index that InfoIdIndex returns for an id and the slot that NewInfoList gives it.
const std::array<FOURCC, kInfoIdCount> InfoChunkIds = {
    MakeFourCC('I', 'A', 'R', 'L'), MakeFourCC('I', 'A', 'R', 'T'), MakeFourCC('I', 'C', 'M', 'S'),
    MakeFourCC('I', 'C', 'M', 'T'), MakeFourCC('I', 'C', 'O', 'P'), MakeFourCC('I', 'C', 'R', 'D'),
    MakeFourCC('I', 'C', 'R', 'P'), MakeFourCC('I', 'D', 'I', 'M'), MakeFourCC('I', 'D', 'P', 'I'),
    MakeFourCC('I', 'E', 'N', 'G'), MakeFourCC('I', 'G', 'N', 'R'), MakeFourCC('I', 'K', 'E', 'Y'),
    MakeFourCC('I', 'L', 'G', 'T'), MakeFourCC('I', 'M', 'E', 'D'), MakeFourCC('I', 'N', 'A', 'M'),
    MakeFourCC('I', 'P', 'L', 'T'), MakeFourCC('I', 'P', 'R', 'D'), MakeFourCC('I', 'S', 'B', 'J'),
    MakeFourCC('I', 'S', 'F', 'T'), MakeFourCC('I', 'S', 'H', 'P'), MakeFourCC('I', 'S', 'R', 'C'),
    MakeFourCC('I', 'S', 'R', 'F'), MakeFourCC('I', 'T', 'C', 'H'),
};

// A linear search over all 23 ids. It returns the first match, or -1 for an id that is not in the
// table.
int InfoIdIndex(FOURCC id) {
  for (int i = 0; i < kInfoIdCount; ++i)
    if (InfoChunkIds[static_cast<size_t>(i)] == id) return i;
  return -1;
}

TMMInfoList NewInfoList() {
  TMMInfoList list;
  // list.size() equals kInfoIdCount, so each i is valid in InfoChunkIds. Every Text stays empty,
  // which means no id has text yet.
  for (size_t i = 0; i < list.size(); ++i) list[i].Id = InfoChunkIds[i];
  return list;
}

namespace {
// One row of kTagNames: a wave format tag and its display name.
struct TagName {
  uint16_t tag;
  const char* name;
};
// Searched from the top; the first row with the tag wins.
constexpr TagName kTagNames[] = {
    {0x0000, "Unknown"},
    {0x0001, "PCM"},
    {0x020C, "PCM 32"},
    {0x0002, "Microsoft ADPCM"},
    {0x0003, "Mediavision's ADPCM"},
    {0x0005, "IBM CVSD"},
    {0x0006, "CCITT A-Law"},
    {0x0007, "CCITT mu-Law"},
    {0x0010, "OKI ADPCM"},
    {0x0011, "IMA ADPCM"},
    {0x0011, "DVI ADPCM"},
    {0x0012, "Mediaspace's ADPCM"},
    {0x0013, "Sierra's ADPCM"},
    {0x0014, "CCITT G.723 ADPCM"},
    {0x0015, "Digisound DIGISTD"},
    {0x0016, "Digisound DIGIFIX"},
    {0x0017, "Dialogic OKI ADPCM"},
    {0x0020, "Yamaha ADPCM"},
    {0x0021, "Sonarc"},
    {0x0022, "DSP Group's Truespeech"},
    {0x0023, "Echo SC1"},
    {0x0024, "Audiofile AF36"},
    {0x0025, "Audio Processing Technology"},
    {0x0026, "Audiofile AF10"},
    {0x0030, "Dolby AC2"},
    {0x0209, "Dolby AC2"},
    {0x0031, "GSM 6.10"},
    {0x0033, "Antex ADPCME"},
    {0x0039, "CS IMA ADPCM"},
    {0x0040, "CCITT G.721 ADPCM"},
    {0x0050, "MPEG 1"},
    {0x0055, "MPEG Layer-3"},
    {0x0200, "Creative's ADPCM"},
    {0x1001, "Olivetti's ADPCM"},
    {0x0204, "CDI-C"},
    {0x0205, "CDI-B"},
    {0x0206, "Antex-DVI-OKI ADPCME"},
    {0xFFFF, "*DEVELOPMENT ONLY TAG*"},
};
}  // namespace

// Without a format, or for a tag with no row, the result is "Unknown". Because the first row wins,
// tag 0x0011 gives "IMA ADPCM" and never the later "DVI ADPCM" row. Tags 0x0030 and 0x0209 both
// give "Dolby AC2".
std::string FormatTagName(const WAVEFORMATEX* format) {
  if (!format) return "Unknown";
  for (const auto& row : kTagNames)
    if (row.tag == format->wFormatTag) return row.name;
  return "Unknown";
}
