// Writing: save parameters from the command line, and pages written through
// a format's PrepareWrite and WritePage.
#include <strings.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>

#include "properties/properties.h"
#include "rsformats/hostkit/document.h"

namespace rskit {

// ---------------------------------------------------------------------------
// Save parameters.

static bool ParseUnsigned(const std::string& s, uint32_t* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (errno || *end || s[0] == '-' || v > 0xFFFFFFFFull) return false;
  *out = uint32_t(v);
  return true;
}

static std::string Utf8ToLatin1(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    uint8_t c = uint8_t(s[i]);
    uint32_t cp;
    size_t len;
    if (c < 0x80)
      cp = c, len = 1;
    else if ((c & 0xE0) == 0xC0 && i + 1 < s.size())
      cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F), len = 2;
    else if ((c & 0xF0) == 0xE0)
      cp = 0xFFFF, len = 3;
    else if ((c & 0xF8) == 0xF0)
      cp = 0xFFFF, len = 4;
    else
      cp = c, len = 1;
    out += cp <= 0xFF ? char(cp) : '?';
    i += len;
  }
  return out;
}

static std::string AllowedValues(const FormatParameter& p) {
  std::string s;
  auto add = [&s](const std::string& part) { s += (s.empty() ? "" : ", ") + part; };
  switch (p.kind) {
    case PT_INT: {
      if (!p.items || !p.count) return "any integer";
      auto* v = static_cast<const uint32_t*>(p.items);
      for (uint32_t k = 0; k < p.count; ++k) add(std::to_string(v[k]));
      break;
    }
    case PT_RANGE: {
      auto* r = static_cast<const FormatParamRange*>(p.items);
      for (uint32_t k = 0; r && k < p.count; ++k)
        add(std::to_string(r[k].min) + ".." + std::to_string(r[k].max));
      break;
    }
    case PT_ENUM: {
      auto* it = static_cast<const FormatParamEnumItem*>(p.items);
      for (uint32_t k = 0; it && k < p.count; ++k)
        add(std::to_string(it[k].value) + " \"" + WideToUtf8(it[k].label) + "\"");
      break;
    }
    case PT_ENUMTREE: {
      auto* it = static_cast<const FormatParamTreeItem*>(p.items);
      for (uint32_t k = 0; it && k < p.count; ++k)
        add(std::to_string(it[k].value) + " \"" + WideToUtf8(it[k].label) + "\"");
      break;
    }
    case PT_STRING:
      return "any text";
    case PT_DOUBLE:
      return "a number";
  }
  return s;
}

// True when value is allowed for an integer parameter.
static bool IntAllowed(const FormatParameter& p, uint32_t value) {
  switch (p.kind) {
    case PT_INT: {
      if (!p.items || !p.count) return true;
      auto* v = static_cast<const uint32_t*>(p.items);
      for (uint32_t k = 0; k < p.count; ++k)
        if (v[k] == value) return true;
      return false;
    }
    case PT_RANGE: {
      auto* r = static_cast<const FormatParamRange*>(p.items);
      for (uint32_t k = 0; r && k < p.count; ++k)
        if (value >= r[k].min && value <= r[k].max) return true;
      return false;
    }
    case PT_ENUM: {
      auto* it = static_cast<const FormatParamEnumItem*>(p.items);
      for (uint32_t k = 0; it && k < p.count; ++k)
        if (it[k].value == value) return true;
      return false;
    }
    case PT_ENUMTREE: {
      auto* it = static_cast<const FormatParamTreeItem*>(p.items);
      for (uint32_t k = 0; it && k < p.count; ++k)
        if (it[k].value == value) return true;
      return false;
    }
  }
  return false;
}

static const FormatParameter* FindParam(const std::vector<ParamRef>& flat, uint32_t id) {
  for (const ParamRef& r : flat)
    if (r.param->id == id) return r.param;
  return nullptr;
}

bool ParseParam(const FormatParameterList& table, const std::string& arg, ParamValue* out,
                std::string* error) {
  std::vector<ParamRef> flat = FlattenParameters(table);
  std::string ids;
  for (const ParamRef& r : flat) {
    std::string id = FourCCText(r.param->id);
    if (ids.find(id) == std::string::npos) ids += (ids.empty() ? "" : ", ") + id;
  }
  size_t eq = arg.find('=');
  uint32_t id;
  if (eq == std::string::npos || !ParseFourCC(arg.substr(0, eq), &id)) {
    *error = "-p " + arg + ": expected ID=VALUE with a four-character id";
    return false;
  }
  const FormatParameter* p = FindParam(flat, id);
  if (!p) {
    *error = "-p " + arg + ": unknown parameter " + FourCCText(id) +
             "; allowed: " + (ids.empty() ? "none" : ids);
    return false;
  }
  std::string value = arg.substr(eq + 1);
  out->id = id;
  std::string label = WideToUtf8(p->label);
  switch (p->kind) {
    case PT_STRING:
      out->kind = PT_STRING;
      out->text = Utf8ToLatin1(value);
      return true;
    case PT_DOUBLE: {
      char* end = nullptr;
      double d = std::strtod(value.c_str(), &end);
      if (value.empty() || *end || !std::isfinite(d)) {
        *error = "-p " + arg + ": " + FourCCText(id) + " (" + label + ") takes a number";
        return false;
      }
      out->kind = PT_DOUBLE;
      out->d = d;
      return true;
    }
    default: {
      uint32_t v = 0;
      bool ok = ParseUnsigned(value, &v);
      if (!ok && (p->kind == PT_ENUM || p->kind == PT_ENUMTREE)) {
        // A label is accepted as well as its value.
        for (uint32_t k = 0; k < p->count && !ok; ++k) {
          uint32_t iv = p->kind == PT_ENUM
                            ? static_cast<const FormatParamEnumItem*>(p->items)[k].value
                            : static_cast<const FormatParamTreeItem*>(p->items)[k].value;
          if (strcasecmp(ValueLabel(*p, iv).c_str(), value.c_str()) == 0) v = iv, ok = true;
        }
      }
      if (!ok || !IntAllowed(*p, v)) {
        *error =
            "-p " + arg + ": " + FourCCText(id) + " (" + label + ") allows " + AllowedValues(*p);
        return false;
      }
      out->kind = PT_INT;
      out->u = v;
      return true;
    }
  }
}

// ---------------------------------------------------------------------------
// Writing.

namespace {

bool TypeAllowed(const FormatParameter* ityp, uint32_t type) {
  return ityp && IntAllowed(*ityp, type);
}

std::string ParamName(uint32_t id) { return FourCCText(id); }

// The target's save table, flattened, and its image type (ITYP) where the
// table offers one. flat and ityp point into table, so it is not copied.
struct SaveTable {
  FormatParameterList table;
  std::vector<ParamRef> flat;
  const FormatParameter* ityp = nullptr;
  SaveTable() = default;
  SaveTable(const SaveTable&) = delete;
  SaveTable& operator=(const SaveTable&) = delete;
};

bool LoadSaveTable(const FormatEntry& target, SaveTable* t, Problem* problem) {
  uint32_t s = GetParameters(target, 0, &t->table);
  if (StatusFailed(s)) {
    problem->status = s;
    problem->message = "the save parameters cannot be listed";
    return false;
  }
  t->flat = FlattenParameters(t->table);
  for (uint32_t i = 0; i < t->table.count; ++i)
    if (t->table.entries[i].id == PROP_ITYP) t->ityp = &t->table.entries[i];
  return true;
}

// The values chosen for a page's save parameters, by id.
using Chosen = std::map<uint32_t, ParamValue>;

// The page as the writer is told it: size, layout and palette of the decoded
// pixels, with the source's key colour, transparent colour and delay.
void DescribeForWrite(const Page& src, PageInfo* info) {
  const Raster& r = src.raster;
  info->layout = r.layout;
  info->header.biSize = 40;
  info->header.biWidth = int32_t(r.width);
  info->header.biHeight = int32_t(r.height);
  info->header.biPlanes = 1;
  info->header.biBitCount = uint16_t(LayoutBitsPerPixel(r.layout));
  info->header.biClrUsed = r.colors;
  std::memcpy(info->palette, r.palette, sizeof info->palette);
  info->keyColor = src.info.keyColor;
  info->transparentColor = src.info.transparentColor;
  info->frameDelay = src.info.frameDelay;
}

// Formats whose writers store an ICC profile (ICCP) and Exif data (EXIF).
bool HoldsProfileAndExif(uint32_t format) {
  return format == FMTID_JPEG || format == FMTID_PNG || format == FMTID_JNG;
}

// Properties of the source page that the target's save table knows, and the
// ICC profile and Exif data where the target holds them (copied: the source
// page keeps its own).
void CarryProperties(const FormatEntry& target, const SaveTable& t, const Page& src,
                     const WriteOptions& options, bool dpiDefaulted, bool describe, Chosen* chosen,
                     std::vector<std::string>* notes) {
  for (uint64_t k = 0; k < src.props.count; ++k) {
    const Property& prop = src.props.items[k];
    if (prop.id == PROP_FMT || prop.id == PROP_DPIF) continue;
    if ((prop.id == PROP_ICCP || prop.id == PROP_EXIF) && prop.type == PT_BLOB) {
      if (options.strip) continue;
      const bool hold = HoldsProfileAndExif(target.d.id);
      if (hold && (prop.block || prop.value.u == 0)) {
        ParamValue v;
        v.id = prop.id;
        v.kind = PT_BLOB;
        const auto* b = static_cast<const uint8_t*>(prop.block);
        v.bytes.assign(b, b + prop.value.u);
        (*chosen)[prop.id] = std::move(v);
      }
      if (describe && options.verbose)
        notes->push_back(hold ? "kept " + ParamName(prop.id)
                              : "dropped " + ParamName(prop.id) + ": " + target.id +
                                    " cannot hold it");
      continue;
    }
    const FormatParameter* p = FindParam(t.flat, prop.id);
    bool keep = false;
    ParamValue v;
    v.id = prop.id;
    // Texts and resolution carry over between formats; other settings
    // (compression, versions) mean different things in different formats
    // and carry over only within one format.
    bool portable =
        prop.type == PT_STRING || prop.id == PROP_DPIX || prop.id == PROP_DPIY ||
        GetIntProperty(const_cast<PropertyList*>(&src.props), PROP_FMT, 0) == target.d.id;
    const bool resolution = prop.id == PROP_DPIX || prop.id == PROP_DPIY;
    if (p && portable && !options.strip && prop.id != PROP_ITYP && !(resolution && dpiDefaulted)) {
      if (p->kind == PT_STRING && prop.type == PT_STRING && prop.value.text) {
        DString text(prop.value.text);
        v.kind = PT_STRING;
        v.text.assign(text.GetText(), size_t(text.GetLength()));
        keep = true;
      } else if (p->kind == PT_DOUBLE && prop.type == PT_DOUBLE) {
        v.kind = PT_DOUBLE;
        v.d = prop.value.d;
        keep = std::isfinite(v.d);
      } else if (prop.type == PT_INT && p->kind != PT_STRING && p->kind != PT_DOUBLE) {
        v.kind = PT_INT;
        v.u = uint32_t(prop.value.u);
        keep = IntAllowed(*p, v.u);
      }
    }
    if (keep) (*chosen)[prop.id] = v;
    if (describe && options.verbose)
      notes->push_back(prop.id == PROP_ITYP && p
                           ? std::string("ITYP not carried over: the image type follows the page")
                           : (keep ? "kept " : "dropped ") + ParamName(prop.id));
  }
}

// The image type, unless chosen already: the source layout's default, else
// the format's preferred type; through the fallbacks when the save table
// does not offer it. Formats whose table has no image type still read it.
void ChooseImageType(const FormatEntry& target, const SaveTable& t, uint32_t layout, bool describe,
                     Chosen* chosen, std::vector<std::string>* warnings) {
  if (chosen->count(PROP_ITYP)) return;
  uint32_t type = 0;
  for (uint32_t k = 0; k < target.d.layoutDefaultCount && target.d.layoutDefaults; ++k)
    if (target.d.layoutDefaults[k].from == layout) type = target.d.layoutDefaults[k].to;
  if (!type) type = target.d.preferredType;
  if (t.ityp && !TypeAllowed(t.ityp, type)) {
    uint32_t fallback = 0;
    for (uint32_t k = 0; k < target.d.typeFallbackCount && target.d.typeFallbacks; ++k)
      if (target.d.typeFallbacks[k].from == type) fallback = target.d.typeFallbacks[k].to;
    if (fallback && TypeAllowed(t.ityp, fallback)) {
      if (describe)
        warnings->push_back(target.id + " cannot store image type " + std::to_string(type) +
                            "; using " + std::to_string(fallback) + " \"" +
                            ValueLabel(*t.ityp, fallback) + "\"");
      type = fallback;
    } else {
      type = 0;
    }
  }
  if (!type && t.ityp) DefaultValue(*t.ityp, &type);
  if (type) {
    ParamValue v;
    v.id = PROP_ITYP;
    v.u = type;
    (*chosen)[PROP_ITYP] = v;
  }
}

// Defaults for everything not chosen, sub-parameters where their parent's
// chosen value brings them.
void AddDefaults(const SaveTable& t, bool dpiDefaulted, Chosen* chosen) {
  for (const ParamRef& ref : t.flat) {
    if (chosen->count(ref.param->id)) continue;
    if (dpiDefaulted && (ref.param->id == PROP_DPIX || ref.param->id == PROP_DPIY)) continue;
    if (ref.parent) {
      auto it = chosen->find(ref.parent->id);
      if (it == chosen->end() || it->second.u != ref.parentValue) continue;
    }
    uint32_t v = 0;
    if (!DefaultValue(*ref.param, &v)) continue;
    ParamValue pv;
    pv.id = ref.param->id;
    pv.u = v;
    (*chosen)[pv.id] = pv;
  }
}

// The chosen values as the page's properties.
void SetChosen(const Chosen& chosen, bool note, PropertyList* props,
               std::vector<std::string>* notes) {
  for (const auto& [id, v] : chosen) {
    if (v.kind == PT_BLOB) {
      SetBlobProperty(props, id, v.bytes.data(), v.bytes.size());
      if (note)
        notes->push_back("parameter " + ParamName(id) + " = " + std::to_string(v.bytes.size()) +
                         " bytes");
      continue;
    }
    if (v.kind == PT_STRING)
      SetStringProperty(props, id, v.text.c_str(), int32_t(v.text.size()));
    else if (v.kind == PT_DOUBLE)
      SetDoubleProperty(props, id, v.d);
    else
      SetIntProperty(props, id, v.u);
    if (note && id != PROP_FMT) {
      std::string shown = v.kind == PT_STRING   ? "\"" + Latin1ToUtf8(v.text) + "\""
                          : v.kind == PT_DOUBLE ? std::to_string(v.d)
                                                : std::to_string(v.u);
      notes->push_back("parameter " + ParamName(id) + " = " + shown);
    }
  }
}

// The save parameters of one page as its properties: those carried over
// from the source, then the caller's, the image type and the defaults.
// describe: the first page, for which notes and warnings are taken.
void ChooseParameters(const FormatEntry& target, const SaveTable& t, const Page& src,
                      const WriteOptions& options, bool describe, PropertyList* props,
                      std::vector<std::string>* notes, std::vector<std::string>* warnings) {
  Chosen chosen;
  // A reader that says the page's resolution is its own default (DPIF 0)
  // gets none written for it: DPIX/DPIY neither carry over nor take the
  // target's defaults, unless the caller sets them. Pages without DPIF
  // keep the carry-over of whatever resolution they report.
  const bool dpiDefaulted =
      GetIntProperty(const_cast<PropertyList*>(&src.props), PROP_DPIF, 1) == 0;
  CarryProperties(target, t, src, options, dpiDefaulted, describe, &chosen, notes);
  for (const ParamValue& v : options.params) chosen[v.id] = v;
  ChooseImageType(target, t, src.raster.layout, describe, &chosen, warnings);
  AddDefaults(t, dpiDefaulted, &chosen);
  if (target.d.id == FMTID_DCX) {
    ParamValue v;
    v.id = PROP_FMT;
    v.u = FMTID_DCX;
    chosen[PROP_FMT] = v;
  }
  SetChosen(chosen, describe && options.verbose, props, notes);
}

// The pages as the writer is given them: descriptions and properties, the
// operations PrepareWrite asks for, and its status per page.
struct WritePlan {
  std::vector<std::unique_ptr<Page>> pages;
  std::vector<PageInfo*> infos;
  std::vector<ImageOpList*> ops;
  std::vector<uint32_t> status;
};

bool Prepare(const FormatEntry& target, WritePlan* plan, Problem* problem) {
  const size_t n = plan->pages.size();
  std::unique_ptr<uint64_t[]> perPage(new uint64_t[n]());
  plan->status.assign(n, 0);
  uint32_t s = target.t.PrepareWrite(uint32_t(n), perPage.get(), plan->infos.data(),
                                     plan->ops.data(), plan->status.data());
  for (size_t i = 0; i < n; ++i) {
    if (StatusFailed(plan->status[i])) {
      problem->page = int64_t(i);
      problem->status = plan->status[i];
      return false;
    }
  }
  if (StatusFailed(s)) {
    problem->status = s;
    return false;
  }
  return true;
}

// What the writer reads one page from: the page converted as PrepareWrite
// asked, row by row as the writer takes its rows (the converted page is not
// held); for a writer that takes the page where it is (a frame buffer), the
// source page itself when it is already what the writer asked for, else the
// converted page made whole.
struct PageFeed {
  RowConverter rows;
  Raster converted;
  const Raster* whole = nullptr;  // the page in the frame buffer, when there is one
  uint32_t next = 0;              // its next row for the row source
  std::unique_ptr<DMemoryFrameBuffer> frame;
};

int32_t NextRow(uint8_t* buffer, void* context) {
  auto* feed = static_cast<PageFeed*>(context);
  if (!feed->whole) return feed->rows.NextRow(buffer) ? 0 : int32_t(FMT_E_BADPAGE);
  if (feed->next >= feed->whole->height) return int32_t(FMT_E_BADPAGE);
  std::memcpy(buffer, feed->whole->Row(feed->next), feed->whole->PixelBytes());
  ++feed->next;
  return 0;
}

bool FeedPage(const Page& src, Page& dst, uint32_t status, size_t index, bool note, PageFeed* feed,
              std::vector<std::string>* notes, Problem* problem) {
  PageInfo& info = dst.info;
  WriteRequest req = ReadWriteOps(info, dst.ops);
  std::vector<std::string> pageNotes;
  RowConverter& rows = feed->rows;
  if (!rows.Start(src.raster, req, &pageNotes)) {
    problem->page = int64_t(index);
    problem->message = std::string("cannot convert the page to ") + LayoutName(req.layout);
    return false;
  }
  if (note)
    for (const std::string& n : pageNotes) notes->push_back(n);
  bool hostPalette =
      (req.layout == LAYOUT_INDEXED8 || req.layout == LAYOUT_MONO1) && req.paletteMode != 0;
  if (hostPalette || (req.layout == LAYOUT_GRAY8 && rows.Colors() == 256))
    std::memcpy(info.palette, rows.Palette(), sizeof info.palette);
  if (status == IMG_S_USEFRAMEBUFFER) {
    // The writer reads the page where it is: the source's own pixels when
    // they are the converted page already, padding included.
    if (rows.Unchanged() && PaddingIsClear(src.raster)) {
      feed->whole = &src.raster;
    } else if (rows.Fill(&feed->converted)) {
      feed->whole = &feed->converted;
    } else {
      problem->page = int64_t(index);
      problem->message = std::string("cannot convert the page to ") + LayoutName(req.layout);
      return false;
    }
    const Raster& page = *feed->whole;
    feed->frame = std::make_unique<DMemoryFrameBuffer>();
    uint32_t fs = feed->frame->Wrap(const_cast<uint8_t*>(page.bits.data()), page.width, page.height,
                                    LayoutBitsPerPixel(page.layout));
    if (fs != 0) {
      problem->page = int64_t(index);
      problem->status = fs;
      return false;
    }
    info.frameBuffer = feed->frame.get();
  }
  return true;
}

// The writer's call on a context of its own: WritePage into out, or the
// caller's finish in its place.
bool CallWriter(const FormatEntry& target, WritePlan& plan,
                const std::vector<std::unique_ptr<PageFeed>>& feeds, DSIO* out, DCallback* progress,
                const FinishWrite* finish, std::vector<std::string>* warnings, Problem* problem) {
  const uint32_t count = uint32_t(feeds.size());
  std::vector<RowSource> sources(count, &NextRow);
  std::vector<void*> sourceContexts(count);
  for (uint32_t i = 0; i < count; ++i) sourceContexts[i] = feeds[i].get();
  PageInfo** infos = plan.infos.data();
  void* ctx = nullptr;
  uint32_t s = target.t.CreateContext(0, &ctx);
  if (StatusFailed(s) || !ctx) {
    problem->status = StatusFailed(s) ? s : FMT_E_OUTOFMEMORY;
    return false;
  }
  if (finish) {
    s = (*finish)(ctx, infos, sources.data(), sourceContexts.data(), count);
  } else {
    out->Seek(SEEK_FROM_START, 0);
    s = target.t.WritePage(ctx, out, infos, sources.data(), sourceContexts.data(), count, progress);
  }
  target.t.DestroyContext(ctx);
  if (StatusFailed(s)) {
    problem->status = s;
    return false;
  }
  if (StatusIsWarning(s)) warnings->push_back(StatusText(s));
  return true;
}

}  // namespace

bool WritesFrontToBack(const FormatEntry& format) {
  switch (format.d.id) {
    case FMTID_PNG:
    case FMTID_GIF:
    case FMTID_PBM:
    case FMTID_PGM:
    case FMTID_PPM:
    case FMTID_JPEG:
    case FMTID_WBMP:
    case FMTID_JNG:
    case FMTID_PCX:
    case FMTID_TGA:
      return true;
    default:
      return false;
  }
}

bool WritePages(const FormatEntry& target, const std::vector<Page*>& pages,
                const WriteOptions& options, DSIO* out, DCallback* progress,
                std::vector<std::string>* notes, std::vector<std::string>* warnings,
                bool* singlePage, Problem* problem, const FinishWrite* finish) {
  *singlePage = false;
  DCallback silent;
  if (!progress) progress = &silent;
  if (!target.CanWrite()) {
    problem->message = target.id + " cannot be written";
    return false;
  }
  if (pages.empty()) {
    problem->status = FMT_E_BADPAGE;
    return false;
  }
  SaveTable table;
  if (!LoadSaveTable(target, &table, problem)) return false;

  WritePlan plan;
  for (size_t i = 0; i < pages.size(); ++i) {
    plan.pages.push_back(std::make_unique<Page>());
    Page& dst = *plan.pages.back();
    DescribeForWrite(*pages[i], &dst.info);
    ChooseParameters(target, table, *pages[i], options, i == 0, &dst.props, notes, warnings);
    plan.infos.push_back(&dst.info);
    plan.ops.push_back(&dst.ops);
  }
  if (!Prepare(target, &plan, problem)) return false;
  *singlePage = pages.size() > 1 && plan.status[1] == IMG_W_EXTRAPAGES;
  if (!out && !finish) return true;

  const size_t count = *singlePage ? 1 : pages.size();
  std::vector<std::unique_ptr<PageFeed>> feeds;
  for (size_t i = 0; i < count; ++i) {
    feeds.push_back(std::make_unique<PageFeed>());
    if (!FeedPage(*pages[i], *plan.pages[i], plan.status[i], i, i == 0 && options.verbose,
                  feeds.back().get(), notes, problem))
      return false;
  }
  return CallWriter(target, plan, feeds, out, progress, finish, warnings, problem);
}

}  // namespace rskit
