// rsimg info: format, pages and properties of files, from their headers.
#include <cstdio>

#include "commands.h"

namespace rsimg {
using namespace rskit;

namespace {

std::string PropertyValueText(const Property& prop, const FormatParameter* p, bool json) {
  switch (prop.type) {
    case PT_INT: {
      uint32_t v = uint32_t(prop.value.u);
      std::string label = p ? ValueLabel(*p, v) : "";
      if (json) return std::to_string(v) + (label.empty() ? "" : ",\"value_label\":" + Q(label));
      return std::to_string(v) + (label.empty() ? "" : " \"" + label + "\"");
    }
    case PT_DOUBLE: {
      if (json) return JsonNumber(prop.value.d);
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.6g", prop.value.d);
      return buf;
    }
    case PT_STRING: {
      std::string t;
      if (prop.value.text) {
        DString d(prop.value.text);
        t = Latin1ToUtf8(std::string(d.GetText(), size_t(d.GetLength())));
      }
      return json ? Q(t) : "\"" + t + "\"";
    }
    default:
      return json ? "null" : "(block)";
  }
}

const FormatParameter* FindInTable(const std::vector<ParamRef>& flat, uint32_t id) {
  for (const ParamRef& r : flat)
    if (r.param->id == id) return r.param;
  return nullptr;
}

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
    s += std::string(k ? "," : "") + "{\"id\":" + Q(FourCCText(prop.id));
    if (par) s += ",\"label\":" + Q(WideToUtf8(par->label));
    s += ",\"kind\":" + Q(KindName(prop.type)) + ",\"value\":" + PropertyValueText(prop, par, true);
    s += "}";
  }
  return s + "]}";
}

void PrintPageText(Page& p, uint32_t index, const std::vector<ParamRef>& flat) {
  const PageInfo& i = p.info;
  std::printf("  page %u: %s %dx%d, %u bits, %u colours, delay %u ms, key %s, transparent %s\n",
              index, LayoutName(i.layout), i.header.biWidth, i.header.biHeight, i.header.biBitCount,
              i.header.biClrUsed, i.frameDelay, Hex(i.keyColor).c_str(),
              Hex(i.transparentColor).c_str());
  for (uint64_t k = 0; k < p.props.count; ++k) {
    const Property& prop = p.props.items[k];
    const FormatParameter* par = FindInTable(flat, prop.id);
    std::string label = par ? WideToUtf8(par->label) : prop.id == PROP_FMT ? "Format" : "";
    std::string value = PropertyValueText(prop, par, false);
    if (prop.id == PROP_FMT && prop.type == PT_INT)
      value =
          "\"" + FourCCText(uint32_t(prop.value.u)) + "\" (" + Hex(uint32_t(prop.value.u)) + ")";
    std::printf("    %s %-22s %s\n", FourCCText(prop.id).c_str(), label.c_str(), value.c_str());
  }
}

}  // namespace

int CmdInfo(const Options& o, const std::vector<std::string>& args) {
  FileArgs fa;
  int rc = 0;
  if (!ParseFileArgs(o, "info", args, &fa, &rc)) return rc;
  Plugin plugin;
  if (!LoadPlugin(o, &plugin)) return 1;
  Reporter r(o, false);
  std::string json = "{\"schema\":1,\"header_only\":true,\"files\":[";
  bool firstFile = true;
  for (const std::string& file : fa.files) {
    Source src;
    Problem pr;
    if (!src.Open(plugin, file, fa.from, o.limits, &pr)) {
      r.Error(pr);
      if (pr.usage) return 2;
      continue;
    }
    if (StatusIsWarning(src.OpenStatus())) r.Warning(file, -1, src.OpenStatus(), "");
    std::string id = src.IsPam() ? "PAM" : src.Format()->id;
    FormatParameterList table;
    std::vector<ParamRef> flat;
    if (!src.IsPam()) {
      GetParameters(*src.Format(), 1, &table);
      flat = FlattenParameters(table);
    }
    std::string pagesJson;
    if (!o.json)
      std::printf("%s: %s (match level %u), %u page%s\n", file.c_str(), id.c_str(), src.Level(),
                  src.PageCount(), src.PageCount() == 1 ? "" : "s");
    for (uint32_t i = 0; i < src.PageCount(); ++i) {
      Problem pp;
      if (!src.Describe(i, &pp)) {
        r.Error(pp);
        continue;
      }
      if (StatusIsWarning(src.GetPage(i).infoStatus))
        r.Warning(file, i, src.GetPage(i).infoStatus, "");
      if (o.json)
        pagesJson += (pagesJson.empty() ? "" : ",") + PageJson(src.GetPage(i), i, flat);
      else
        PrintPageText(src.GetPage(i), i, flat);
    }
    if (!o.json) std::printf("  (header only: pixels were not decoded)\n");
    json += std::string(firstFile ? "" : ",") + "{\"file\":" + Q(file) + ",\"format\":" + Q(id) +
            ",\"match_level\":" + std::to_string(src.Level()) +
            ",\"pages\":" + std::to_string(src.PageCount()) + ",\"page_info\":[" + pagesJson + "]}";
    firstFile = false;
  }
  if (o.json) std::printf("%s]}\n", json.c_str());
  return ExitCode(o, r);
}

}  // namespace rsimg
