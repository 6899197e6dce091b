// rsimg params FMT: a format's save (or page) parameter table.
#include <cstdio>

#include "commands.h"

namespace rsimg {
using namespace rskit;

namespace {

// Declared ahead because ItemsJson and ParamJson call each other for nested tables.
std::string ParamJson(const FormatParameter& p);

// The kind decides what p.items points to, so each case casts before it indexes. Null items, a
// count of zero or a kind without a case here all give [].
std::string ItemsJson(const FormatParameter& p) {
  std::string s = "[";
  switch (p.kind) {
    case PT_INT: {
      auto* v = static_cast<const uint32_t*>(p.items);
      // The null test sits in the loop condition, so a missing array skips the loop and still
      // yields valid JSON. Values 1 and 2 give [1,2].
      for (uint32_t k = 0; v && k < p.count; ++k) s += (k ? "," : "") + std::to_string(v[k]);
      break;
    }
    case PT_RANGE: {
      auto* r = static_cast<const FormatParamRange*>(p.items);
      for (uint32_t k = 0; r && k < p.count; ++k)
        s += std::string(k ? "," : "") + "{\"min\":" + std::to_string(r[k].min) +
             ",\"max\":" + std::to_string(r[k].max) + "}";
      break;
    }
    case PT_ENUM: {
      auto* it = static_cast<const FormatParamEnumItem*>(p.items);
      for (uint32_t k = 0; it && k < p.count; ++k)
        s += std::string(k ? "," : "") + "{\"value\":" + std::to_string(it[k].value) +
             ",\"label\":" + Q(WideToUtf8(it[k].label)) + "}";
      break;
    }
    case PT_ENUMTREE: {
      auto* it = static_cast<const FormatParamTreeItem*>(p.items);
      for (uint32_t k = 0; it && k < p.count; ++k) {
        s += std::string(k ? "," : "") + "{\"value\":" + std::to_string(it[k].value) +
             ",\"label\":" + Q(WideToUtf8(it[k].label)) + ",\"subs\":[";
        // Each sub-parameter is written as a whole object, with its own items. A choice without
        // any has an empty subs array.
        for (uint32_t j = 0; it[k].subs && j < it[k].subCount; ++j)
          s += (j ? "," : "") + ParamJson(it[k].subs[j]);
        s += "]}";
      }
      break;
    }
  }
  return s + "]";
}

// Sub-parameter tables nest a few levels at most; the recursion follows the
// static tables of the plug-in, not file data.
std::string ParamJson(const FormatParameter& p) {
  std::string s = "{\"id\":" + Q(FourCCText(p.id)) + ",\"label\":" + Q(WideToUtf8(p.label)) +
                  ",\"kind\":" + Q(KindName(p.kind));
  // Set only when DefaultValue returns true, so it must not be read otherwise.
  uint32_t def;
  if (DefaultValue(p, &def)) s += ",\"default\":" + std::to_string(def);
  // Strings and doubles have no list of choices, so the member is left out rather than written
  // empty.
  if (p.kind != PT_STRING && p.kind != PT_DOUBLE) s += ",\"items\":" + ItemsJson(p);
  return s + "}";
}

}  // namespace

int CmdParams(const Options& o, const std::vector<std::string>& args) {
  std::string fmt;
  bool page = false;
  // --page may stand before or after the format. A second word that is not an option is refused,
  // while an empty word leaves fmt empty and so counts as no format.
  for (const std::string& a : args) {
    if (a == "--page")
      page = true;
    else if (!a.empty() && a[0] == '-')
      return Usage(o, "params: unknown option " + a);
    else if (fmt.empty())
      fmt = a;
    else
      return Usage(o, "params: one format only");
  }
  if (fmt.empty()) return Usage(o, "params: which format?");
  Plugin plugin;
  if (!LoadPlugin(o, &plugin)) return 1;
  const FormatEntry* f = plugin.FindById(fmt);
  if (!f) {
    std::string ids;
    // The ids are known only once the plug-in is loaded, which is why a wrong format is told after
    // loading and not during the argument loop.
    for (const FormatEntry& e : plugin.Formats()) ids += (ids.empty() ? "" : ", ") + e.id;
    return Usage(o, "params: unknown format " + fmt + "; formats: " + ids);
  }
  FormatParameterList list;
  // 1 selects the page table and 0 the save table. The list feeds both output forms below.
  uint32_t s = GetParameters(*f, page ? 1 : 0, &list);
  Reporter r(o, false);
  if (StatusFailed(s)) {
    r.Error({f->id, -1, s, "FillParameters failed", false});
    return 1;
  }
  if (o.json) {
    // "available" tells a format without a parameter function from one whose table is empty, as
    // both give an empty parameters array.
    std::string out =
        "{\"schema\":1,\"format\":" + Q(f->id) + ",\"table\":" + Q(page ? "page" : "save") +
        ",\"available\":" + (f->d.fillParameters ? "true" : "false") + ",\"parameters\":[";
    // Only the top-level entries are walked here; ParamJson nests the others under the choices
    // they belong to.
    for (uint32_t i = 0; i < list.count; ++i) out += (i ? "," : "") + ParamJson(list.entries[i]);
    std::printf("%s]}\n", out.c_str());
    return 0;
  }
  // Not an error: the text form says so and the exit status stays 0.
  if (!f->d.fillParameters) {
    std::printf("%s: no parameter tables (the format is not built)\n", f->id.c_str());
    return 0;
  }
  std::printf("%s %s parameters:\n", f->id.c_str(), page ? "page" : "save");
  if (list.count == 0) std::printf("  (none)\n");
  // The text form uses the flattened list instead of recursion, with depth and parent telling
  // where an entry belongs.
  for (const ParamRef& ref : FlattenParameters(list)) {
    const FormatParameter& p = *ref.param;
    // Depth 0 is indented by 2 spaces, depth 1 by 6, depth 2 by 10.
    std::string indent(size_t(2 + ref.depth * 4), ' ');
    std::string line =
        indent + FourCCText(p.id) + "  " + WideToUtf8(p.label) + "  (" + KindName(p.kind);
    uint32_t def;
    if (DefaultValue(p, &def)) line += ", default " + std::to_string(def);
    line += ")";
    // Names the parent's value under which this sub-parameter stands in the table.
    if (ref.parent)
      line += "  [with " + FourCCText(ref.parent->id) + "=" + std::to_string(ref.parentValue) + "]";
    std::printf("%s\n", line.c_str());
    // The test of count avoids a "values:" line with nothing after it.
    if (p.kind == PT_INT && p.items && p.count) {
      std::string v;
      for (uint32_t k = 0; k < p.count; ++k)
        v += (k ? ", " : "") + std::to_string(static_cast<const uint32_t*>(p.items)[k]);
      std::printf("%s    values: %s\n", indent.c_str(), v.c_str());
    } else if (p.kind == PT_RANGE && p.items) {
      auto* rg = static_cast<const FormatParamRange*>(p.items);
      for (uint32_t k = 0; k < p.count; ++k)
        std::printf("%s    range: %u..%u\n", indent.c_str(), rg[k].min, rg[k].max);
    } else if (p.kind == PT_ENUM || p.kind == PT_ENUMTREE) {
      for (uint32_t k = 0; p.items && k < p.count; ++k) {
        // The two item types are different structs, so the pointer has to be cast to the right one
        // before it is indexed.
        uint32_t v = p.kind == PT_ENUM ? static_cast<const FormatParamEnumItem*>(p.items)[k].value
                                       : static_cast<const FormatParamTreeItem*>(p.items)[k].value;
        std::printf("%s    %u  %s\n", indent.c_str(), v, ValueLabel(p, v).c_str());
      }
    }
  }
  return 0;
}

}  // namespace rsimg
