// Writing: save parameters from the command line, and pages written through
// a format's PrepareWrite and WritePage.
#include <strings.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>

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

struct RowCursor {
  const Raster* raster;
  uint32_t next;
};

int32_t NextRow(uint8_t* buffer, void* context) {
  auto* c = static_cast<RowCursor*>(context);
  if (c->next >= c->raster->height) return int32_t(FMT_E_BADPAGE);
  std::memcpy(buffer, c->raster->Row(c->next), c->raster->PixelBytes());
  ++c->next;
  return 0;
}

bool TypeAllowed(const FormatParameter* ityp, uint32_t type) {
  return ityp && IntAllowed(*ityp, type);
}

std::string ParamName(uint32_t id) { return FourCCText(id); }

}  // namespace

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
  FormatParameterList table;
  uint32_t s = GetParameters(target, 0, &table);
  if (StatusFailed(s)) {
    problem->status = s;
    problem->message = "the save parameters cannot be listed";
    return false;
  }
  std::vector<ParamRef> flat = FlattenParameters(table);
  const FormatParameter* ityp = nullptr;
  for (uint32_t i = 0; i < table.count; ++i)
    if (table.entries[i].id == PROP_ITYP) ityp = &table.entries[i];

  const size_t n = pages.size();
  std::vector<std::unique_ptr<Page>> out_pages(n);
  std::vector<PageInfo*> infos(n);
  std::vector<ImageOpList*> opLists(n);
  for (size_t i = 0; i < n; ++i) {
    const Page& src = *pages[i];
    out_pages[i] = std::make_unique<Page>();
    Page& dst = *out_pages[i];
    const Raster& r = src.raster;
    dst.info.layout = r.layout;
    dst.info.header.biSize = 40;
    dst.info.header.biWidth = int32_t(r.width);
    dst.info.header.biHeight = int32_t(r.height);
    dst.info.header.biPlanes = 1;
    dst.info.header.biBitCount = uint16_t(LayoutBits(r.layout));
    dst.info.header.biClrUsed = r.colors;
    std::memcpy(dst.info.palette, r.palette, sizeof dst.info.palette);
    dst.info.keyColor = src.info.keyColor;
    dst.info.transparentColor = src.info.transparentColor;
    dst.info.frameDelay = src.info.frameDelay;

    std::map<uint32_t, ParamValue> chosen;
    const bool describe = i == 0;  // notes once, for the first page
    // A reader that says the page's resolution is its own default (DPIF 0)
    // gets none written for it: DPIX/DPIY neither carry over nor take the
    // target's defaults, unless the caller sets them. Pages without DPIF
    // keep the carry-over of whatever resolution they report.
    const bool dpiDefaulted =
        GetIntProperty(const_cast<PropertyList*>(&src.props), PROP_DPIF, 1) == 0;
    // Properties of the source page that the target's save table knows.
    for (uint64_t k = 0; k < src.props.count; ++k) {
      const Property& prop = src.props.items[k];
      if (prop.id == PROP_FMT || prop.id == PROP_DPIF) continue;
      const FormatParameter* p = FindParam(flat, prop.id);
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
      if (p && portable && !options.strip && prop.id != PROP_ITYP &&
          !(resolution && dpiDefaulted)) {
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
      if (keep) chosen[prop.id] = v;
      if (describe && options.verbose)
        notes->push_back(prop.id == PROP_ITYP && p
                             ? std::string("ITYP not carried over: the image type follows the page")
                             : (keep ? "kept " : "dropped ") + ParamName(prop.id));
    }
    for (const ParamValue& v : options.params) chosen[v.id] = v;

    // The image type: the source layout's default, else the format's
    // preferred type; through the fallbacks when the save table does not
    // offer it. Formats whose table has no image type still read it.
    if (!chosen.count(PROP_ITYP)) {
      uint32_t type = 0;
      for (uint32_t k = 0; k < target.d.layoutDefaultCount && target.d.layoutDefaults; ++k)
        if (target.d.layoutDefaults[k].from == r.layout) type = target.d.layoutDefaults[k].to;
      if (!type) type = target.d.preferredType;
      if (ityp && !TypeAllowed(ityp, type)) {
        uint32_t fallback = 0;
        for (uint32_t k = 0; k < target.d.typeFallbackCount && target.d.typeFallbacks; ++k)
          if (target.d.typeFallbacks[k].from == type) fallback = target.d.typeFallbacks[k].to;
        if (fallback && TypeAllowed(ityp, fallback)) {
          if (describe)
            warnings->push_back(target.id + " cannot store image type " + std::to_string(type) +
                                "; using " + std::to_string(fallback) + " \"" +
                                ValueLabel(*ityp, fallback) + "\"");
          type = fallback;
        } else {
          type = 0;
        }
      }
      if (!type && ityp) DefaultValue(*ityp, &type);
      if (type) {
        ParamValue v;
        v.id = PROP_ITYP;
        v.u = type;
        chosen[PROP_ITYP] = v;
      }
    }
    // Defaults for everything else, sub-parameters where their parent's
    // chosen value brings them.
    for (const ParamRef& ref : flat) {
      if (chosen.count(ref.param->id)) continue;
      if (dpiDefaulted && (ref.param->id == PROP_DPIX || ref.param->id == PROP_DPIY)) continue;
      if (ref.parent) {
        auto it = chosen.find(ref.parent->id);
        if (it == chosen.end() || it->second.u != ref.parentValue) continue;
      }
      uint32_t v = 0;
      if (!DefaultValue(*ref.param, &v)) continue;
      ParamValue pv;
      pv.id = ref.param->id;
      pv.u = v;
      chosen[pv.id] = pv;
    }
    if (target.d.id == FMTID_DCX) {
      ParamValue v;
      v.id = PROP_FMT;
      v.u = FMTID_DCX;
      chosen[PROP_FMT] = v;
    }
    for (const auto& [id, v] : chosen) {
      if (v.kind == PT_STRING)
        SetStringProperty(&dst.props, id, v.text.c_str(), int32_t(v.text.size()));
      else if (v.kind == PT_DOUBLE)
        SetDoubleProperty(&dst.props, id, v.d);
      else
        SetIntProperty(&dst.props, id, v.u);
      if (describe && options.verbose && id != PROP_FMT) {
        std::string shown = v.kind == PT_STRING   ? "\"" + Latin1ToUtf8(v.text) + "\""
                            : v.kind == PT_DOUBLE ? std::to_string(v.d)
                                                  : std::to_string(v.u);
        notes->push_back("parameter " + ParamName(id) + " = " + shown);
      }
    }
    infos[i] = &dst.info;
    opLists[i] = &dst.ops;
  }

  std::unique_ptr<uint64_t[]> perPage(new uint64_t[n]());
  std::vector<uint32_t> status(n, 0);
  s = target.t.PrepareWrite(uint32_t(n), perPage.get(), infos.data(), opLists.data(),
                            status.data());
  for (size_t i = 0; i < n; ++i) {
    if (StatusFailed(status[i])) {
      problem->page = int64_t(i);
      problem->status = status[i];
      return false;
    }
  }
  if (StatusFailed(s)) {
    problem->status = s;
    return false;
  }
  *singlePage = n > 1 && status[1] == IMG_W_EXTRAPAGES;
  const size_t count = *singlePage ? 1 : n;
  if (!out && !finish) return true;

  std::vector<std::unique_ptr<Raster>> converted(count);
  std::vector<std::unique_ptr<DMemoryFrameBuffer>> frames(count);
  std::vector<RowCursor> cursors(count);
  std::vector<RowSource> sources(count, &NextRow);
  std::vector<void*> sourceContexts(count);
  for (size_t i = 0; i < count; ++i) {
    PageInfo& info = out_pages[i]->info;
    WriteRequest req = ReadWriteOps(info, out_pages[i]->ops);
    converted[i] = std::make_unique<Raster>();
    std::vector<std::string> pageNotes;
    if (!ConvertForWrite(pages[i]->raster, req, converted[i].get(), &pageNotes)) {
      problem->page = int64_t(i);
      problem->message = std::string("cannot convert the page to ") + LayoutName(req.layout);
      return false;
    }
    if (i == 0 && options.verbose)
      for (const std::string& note : pageNotes) notes->push_back(note);
    Raster& c = *converted[i];
    bool hostPalette =
        (req.layout == LAYOUT_INDEXED8 || req.layout == LAYOUT_MONO1) && req.paletteMode != 0;
    if (hostPalette || (req.layout == LAYOUT_GRAY8 && c.colors == 256))
      std::memcpy(info.palette, c.palette, sizeof info.palette);
    if (status[i] == IMG_S_USEFRAMEBUFFER) {
      // The writer reads the converted page where it is.
      frames[i] = std::make_unique<DMemoryFrameBuffer>();
      uint32_t fs = frames[i]->Wrap(c.bits.data(), c.width, c.height, LayoutBits(c.layout));
      if (fs != 0) {
        problem->page = int64_t(i);
        problem->status = fs;
        return false;
      }
      info.frameBuffer = frames[i].get();
    }
    cursors[i] = {&c, 0};
    sourceContexts[i] = &cursors[i];
  }

  void* ctx = nullptr;
  s = target.t.CreateContext(0, &ctx);
  if (StatusFailed(s) || !ctx) {
    problem->status = StatusFailed(s) ? s : FMT_E_OUTOFMEMORY;
    return false;
  }
  if (finish) {
    s = (*finish)(ctx, infos.data(), sources.data(), sourceContexts.data(), uint32_t(count));
  } else {
    out->Seek(0, 0);
    s = target.t.WritePage(ctx, out, infos.data(), sources.data(), sourceContexts.data(),
                           uint32_t(count), progress);
  }
  target.t.DestroyContext(ctx);
  if (StatusFailed(s)) {
    problem->status = s;
    return false;
  }
  if (StatusIsWarning(s)) warnings->push_back(StatusText(s));
  return true;
}

}  // namespace rskit
