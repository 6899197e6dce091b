// rsimg info: format, pages and properties of files, from their headers.
#include <sys/stat.h>

#include <cstdio>

#include "commands.h"
#include "rsformats/hostkit/exif.h"

namespace rsimg {
using namespace rskit;

namespace {

// A four-character id without the spaces that pad it ("BPP " is BPP).
std::string IdText(uint32_t id) {
  std::string t = FourCCText(id);
  while (!t.empty() && t.back() == ' ') t.pop_back();
  // An id made only of spaces comes out empty, since the loop stops only at another character or
  // at an empty string.
  return t;
}

// What an image type stores: its colour type and bits per pixel.
struct TypeText {
  // Null marks a type that is not in the list; callers test it before they use the text or the
  // bits.
  const char* colour;
  // The sum over all channels, not the depth of one: RGB with 12 bits a channel is 3 * 12 = 36.
  uint32_t bits;
};
// Gives a null colour for an unknown type instead of failing, so that PrintPageLine can fall back
// to the layout and FallbackValueLabel to no label.
TypeText ImageTypeText(uint32_t type) {
  if (type == ITYPE_MONO) return {"bilevel", 1};
  // The indexed types are consecutive numbers, each one above its bit depth, so within this range
  // a type of value 5 means 4 bits. The subtraction holds only as long as the constants keep that
  // numbering.
  if (type >= ITYPE_INDEXED1 && type <= ITYPE_INDEXED8) return {"indexed", type - 1};
  switch (type) {
    case ITYPE_GRAY8:
      return {"grey", 8};
    case ITYPE_GRAY12:
      return {"grey", 12};
    case ITYPE_GRAY16:
      return {"grey", 16};
    case ITYPE_GRAYALPHA8:
      return {"grey+alpha", 16};
    case ITYPE_GRAYALPHA12:
      return {"grey+alpha", 24};
    case ITYPE_GRAYALPHA16:
      return {"grey+alpha", 32};
    case ITYPE_RGB8:
      return {"RGB", 24};
    case ITYPE_RGB12:
      return {"RGB", 36};
    case ITYPE_RGB16:
      return {"RGB", 48};
    case ITYPE_HICOLOR:
    case ITYPE_HICOLOR_ICO:
      return {"RGB", 16};
    case ITYPE_RGBA8:
      return {"RGBA", 32};
    case ITYPE_RGBA12:
      return {"RGBA", 48};
    case ITYPE_RGBA16:
      return {"RGBA", 64};
    // The 16 bits include the alpha here, whereas the RGBA types above count a full channel for
    // it.
    case ITYPE_HICOLOR_ALPHA:
      return {"RGBA", 16};
    default:
      return {nullptr, 0};
  }
}

// The same told by the page's layout, for pages without an image type.
TypeText LayoutTypeText(const PageInfo& i) {
  switch (i.layout) {
    case LAYOUT_MONO1:
      return {"bilevel", 1};
    case LAYOUT_INDEXED8:
      return {"indexed", 8};
    case LAYOUT_GRAY8:
      return {"grey", 8};
    case LAYOUT_GRAYALPHA16:
      return {"grey+alpha", 16};
    case LAYOUT_BGR24:
      return {"RGB", 24};
    case LAYOUT_BGRA32:
      return {"RGBA", 32};
    default:
      // The colour is never null in this function, because both page printers pass it straight to
      // a %s. The bit count comes from the page header, as the layout does not tell it.
      return {"unknown", uint32_t(i.header.biBitCount)};
  }
}

// Names and value labels of properties that a format reports but its page
// table does not describe.
std::string FallbackName(uint32_t id) {
  switch (id) {
    case PROP_FMT:
      return "Format";
    case PROP_COMP:
      return "Compression";
    case PROP_ITYP:
      return "Image Type";
    case PROP_DPIF:
      return "Resolution Stored";
    case PROP_ALFA:
      return "Has Alpha";
    case PROP_BPP:
      return "Bits Per Pixel";
    default:
      // An empty name makes PageJson leave out the label member and PrintPageText print a blank
      // column.
      return "";
  }
}

// Asked only when the format's own table has no label for the value. An empty result means the
// bare number is shown.
std::string FallbackValueLabel(uint32_t id, uint32_t v) {
  if (id == PROP_COMP) {
    switch (v) {
      case 1:
        return "No compression";
      case 4:
        return "MMR";
      case 5:
        return "LZW";
      case 7:
        return "JPEG";
      case 8:
        return "Deflate";
      case 9:
        return "ISO JBIG";
      case 32773:
        return "Run-Length";
      default:
        return "";
    }
  }
  // Only 0 and 1 are labelled; another value stays a plain number.
  if (id == PROP_DPIF || id == PROP_ALFA) return v == 0 ? "No" : v == 1 ? "Yes" : "";
  if (id == PROP_ITYP) {
    TypeText t = ImageTypeText(v);
    // ITYPE_RGB8, for example, reads "RGB, 24 bits".
    return t.colour ? std::string(t.colour) + ", " + std::to_string(t.bits) + " bits" : "";
  }
  return "";
}

// Formats one value by its stored type. p is the table entry for the property and may be null, in
// which case only the fallback labels apply. With json the result goes directly after "value": and
// can carry a second member behind the number.
std::string PropertyValueText(const Property& prop, const FormatParameter* p, bool json) {
  switch (prop.type) {
    case PT_INT: {
      uint32_t v = uint32_t(prop.value.u);
      std::string label = p ? ValueLabel(*p, v) : "";
      // The table's label wins; the built-in ones only fill a gap.
      if (label.empty()) label = FallbackValueLabel(prop.id, v);
      // The value of this property is itself a four-character id, so its text replaces whatever
      // label was found above.
      if (prop.id == PROP_FMT) label = IdText(v);
      // A compression of 5 without a table label gives 5,"value_label":"LZW", which ends inside
      // the caller's still open object.
      if (json) return std::to_string(v) + (label.empty() ? "" : ",\"value_label\":" + Q(label));
      return std::to_string(v) + (label.empty() ? "" : " \"" + label + "\"");
    }
    case PT_DOUBLE: {
      if (json) return JsonNumber(prop.value.d);
      // Six significant digits take at most 13 characters, as in -1.23457e+308, so the buffer has
      // room to spare.
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.6g", prop.value.d);
      return buf;
    }
    case PT_STRING: {
      std::string t;
      // A null text is shown as an empty quoted string, not as null.
      if (prop.value.text) {
        DString d(prop.value.text);
        t = Latin1ToUtf8(std::string(d.GetText(), size_t(d.GetLength())));
      }
      return json ? Q(t) : "\"" + t + "\"";
    }
    case PT_BLOB: {
      if (json) return "null";
      // For a blob, value.u is the size in bytes and block points to the data.
      std::string t = "(" + std::to_string(prop.value.u) + " bytes";
      // Exif data: the orientation, when it gives one.
      uint32_t o = prop.id == PROP_EXIF && prop.block
                       ? rskit::ExifOrientation(static_cast<const uint8_t*>(prop.block),
                                                size_t(prop.value.u))
                       : 0;
      // Zero stands for no orientation, whether the property is not Exif, has no data or gives
      // none, and then nothing is added.
      if (o) t += ", orientation " + std::to_string(o);
      return t + ")";
    }
    default:
      return json ? "null" : "(block)";
  }
}

// A linear search in which the first entry wins if an id occurs more than once. Null sends the
// callers to the fallback names.
const FormatParameter* FindInTable(const std::vector<ParamRef>& flat, uint32_t id) {
  for (const ParamRef& r : flat)
    if (r.param->id == id) return r.param;
  return nullptr;
}

// Builds one element of the page_info array. The page must have been described first, since
// everything here is read from its info and props.
std::string PageJson(Page& p, uint32_t index, const std::vector<ParamRef>& flat) {
  const PageInfo& i = p.info;
  std::string s = "{\"page\":" + std::to_string(index) + ",\"layout\":" + Q(LayoutName(i.layout)) +
                  ",\"layout_code\":" + std::to_string(i.layout) +
                  ",\"width\":" + std::to_string(i.header.biWidth) +
                  ",\"height\":" + std::to_string(i.header.biHeight) +
                  ",\"bit_count\":" + std::to_string(i.header.biBitCount) +
                  ",\"colors\":" + std::to_string(i.header.biClrUsed) +
                  ",\"delay_ms\":" + std::to_string(i.frameDelay) +
                  ",\"key_color\":" + Q(Hex(i.keyColor)) +
                  ",\"transparent_color\":" + Q(Hex(i.transparentColor)) + ",\"properties\":[";
  for (uint64_t k = 0; k < p.props.count; ++k) {
    const Property& prop = p.props.items[k];
    const FormatParameter* par = FindInTable(flat, prop.id);
    s += std::string(k ? "," : "") + "{\"id\":" + Q(IdText(prop.id));
    // The table's wide-character label is converted to UTF-8; FallbackName steps in only when the
    // table lacks the id.
    std::string label = par ? WideToUtf8(par->label) : FallbackName(prop.id);
    if (!label.empty()) s += ",\"label\":" + Q(label);
    // The value is appended without quoting, because PropertyValueText already returns finished
    // JSON.
    s += ",\"kind\":" + Q(KindName(prop.type)) + ",\"value\":" + PropertyValueText(prop, par, true);
    s += "}";
  }
  return s + "]}";
}

void PrintPageText(Page& p, uint32_t index, const std::vector<ParamRef>& flat) {
  const PageInfo& i = p.info;
  std::printf(
      "  page %u: %s (%s) %dx%d, %u bits, %u colours, delay %u ms, key %s, transparent %s\n", index,
      LayoutName(i.layout), LayoutTypeText(i).colour, i.header.biWidth, i.header.biHeight,
      i.header.biBitCount, i.header.biClrUsed, i.frameDelay, Hex(i.keyColor).c_str(),
      Hex(i.transparentColor).c_str());
  // Properties appear in the order the page holds them, not in the order of the table.
  for (uint64_t k = 0; k < p.props.count; ++k) {
    const Property& prop = p.props.items[k];
    const FormatParameter* par = FindInTable(flat, prop.id);
    std::string label = par ? WideToUtf8(par->label) : FallbackName(prop.id);
    std::string value = PropertyValueText(prop, par, false);
    // Shows the id with its number in hexadecimal, in place of the decimal number and label that
    // PropertyValueText gave.
    if (prop.id == PROP_FMT && prop.type == PT_INT)
      value = "\"" + IdText(uint32_t(prop.value.u)) + "\" (" + Hex(uint32_t(prop.value.u)) + ")";
    // The widths only pad: a label longer than 22 characters is printed whole and pushes the value
    // to the right.
    std::printf("    %-4s %-22s %s\n", IdText(prop.id).c_str(), label.c_str(), value.c_str());
  }
}

// The one-line summary of a page, as other image tools print it: name,
// format, size, bits per pixel and colour type of the file's image type (else
// of the page's layout), page count, file size.
void PrintPageLine(Page& p, const std::string& name, const std::string& id, uint32_t pages,
                   const std::string& size) {
  const PageInfo& i = p.info;
  TypeText t = {nullptr, 0};
  // The loop does not stop at a match, so the last integer image type counts.
  for (uint64_t k = 0; k < p.props.count; ++k) {
    const Property& prop = p.props.items[k];
    if (prop.id == PROP_ITYP && prop.type == PT_INT) t = ImageTypeText(uint32_t(prop.value.u));
  }
  // Reached with a null colour when the page has no image type or an unknown one. A page that
  // reports ITYPE_RGB16 is therefore summed up as 48-bit RGB, whatever layout it is delivered in.
  if (!t.colour) t = LayoutTypeText(i);
  std::printf("%s %s %dx%d %u-bit %s %u page%s %s\n", name.c_str(), id.c_str(), i.header.biWidth,
              i.header.biHeight, t.bits, t.colour, pages, pages == 1 ? "" : "s", size.c_str());
}

// Gives "-" where a size would mean nothing: standard input, a file that cannot be queried, or a
// pipe or device.
std::string FileSizeText(const std::string& file) {
  struct stat st;
  if (file == "-" || ::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "-";
  return std::to_string(uint64_t(st.st_size)) + "B";
}

}  // namespace

int CmdInfo(const Options& o, const std::vector<std::string>& args) {
  FileArgs fa;
  int rc = 0;
  // rc already holds the usage status here, and the plug-in has not been loaded yet.
  if (!ParseFileArgs(o, "info", args, &fa, &rc)) return rc;
  // Declared outside the loop so that it outlives every Source opened with it.
  Plugin plugin;
  if (!LoadPlugin(o, &plugin)) return 1;
  Reporter r(o, false);
  // The report is collected and printed in one piece at the end, so standard output gets either a
  // whole JSON document or none.
  std::string json = "{\"schema\":1,\"header_only\":true,\"files\":[";
  // The loop index could not decide the comma, because a file that fails to open adds no element.
  bool firstFile = true;
  for (const std::string& file : fa.files) {
    Source src;
    Problem pr;
    // A file that cannot be opened is reported and skipped, and the others still run. A usage
    // problem instead ends the command at once with 2, dropping the JSON collected so far.
    if (!src.Open(plugin, file, fa.from, o.limits, &pr)) {
      r.Error(pr);
      if (pr.usage) return 2;
      continue;
    }
    if (StatusIsWarning(src.OpenStatus())) r.Warning(file, -1, src.OpenStatus(), "");
    // PAM is handled apart from the plug-in's formats, so Format() is not consulted for it,
    // neither here nor for the table below.
    std::string id = src.IsPam() ? "PAM" : src.Format()->id;
    FormatParameterList table;
    std::vector<ParamRef> flat;
    if (!src.IsPam()) {
      // The 1 asks for the page table, the one that describes what pages report; params passes 0
      // for the save table. For PAM flat stays empty and names come from the fallbacks.
      GetParameters(*src.Format(), 1, &table);
      flat = FlattenParameters(table);
    }
    std::string pagesJson;
    // --json takes precedence: with it, -v changes nothing in this command's own output.
    bool brief = !o.json && !o.verbose;
    std::string size = brief ? FileSizeText(file) : "";
    if (!o.json && o.verbose)
      std::printf("%s: %s (match level %u), %u page%s\n", file.c_str(), id.c_str(), src.Level(),
                  src.PageCount(), src.PageCount() == 1 ? "" : "s");
    for (uint32_t i = 0; i < src.PageCount(); ++i) {
      Problem pp;
      // Describe has to succeed before GetPage(i) is read below. A failed page is left out of
      // page_info but still counted in "pages", and the index in each entry tells which one is
      // absent.
      if (!src.Describe(i, &pp)) {
        r.Error(pp);
        continue;
      }
      if (StatusIsWarning(src.GetPage(i).infoStatus))
        r.Warning(file, i, src.GetPage(i).infoStatus, "");
      if (o.json)
        pagesJson += (pagesJson.empty() ? "" : ",") + PageJson(src.GetPage(i), i, flat);
      else if (brief)
        PrintPageLine(src.GetPage(i),
                      src.PageCount() == 1 ? file : file + "[" + std::to_string(i) + "]", id,
                      src.PageCount(), size);
      else
        PrintPageText(src.GetPage(i), i, flat);
    }
    if (!o.json && o.verbose) std::printf("  (header only: pixels were not decoded)\n");
    json += std::string(firstFile ? "" : ",") + "{\"file\":" + Q(file) + ",\"format\":" + Q(id) +
            ",\"match_level\":" + std::to_string(src.Level()) +
            ",\"pages\":" + std::to_string(src.PageCount()) + ",\"page_info\":[" + pagesJson + "]}";
    firstFile = false;
  }
  if (o.json) std::printf("%s]}\n", json.c_str());
  // The reporter has gathered the errors and warnings of all files, so the status covers the whole
  // run.
  return ExitCode(o, r);
}

}  // namespace rsimg
