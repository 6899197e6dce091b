// The few-calls layer over Plugin, Source and WritePages.
#include <strings.h>

#include <cstring>

#include "properties/properties.h"
#include "rsformats/hostkit.h"
#include "rsformats/hostkit/edit.h"
#include "rsformats/hostkit/outfile.h"

namespace rskit {

namespace {

void SetError(Error* error, const Problem& p) {
  // Callers may pass null when they do not want the details.
  if (!error) return;
  error->status = p.status;
  error->page = p.page;
  error->file = p.file;
  // Words for a bare status: its registered text, else the host's short
  // description of it.
  error->message = p.message;
  if (error->message.empty() && p.status) error->message = RegisteredText(p.status);
  if (error->message.empty() && p.status) error->message = StatusHint(p.status);
}

// Returns false in every case, so a function that gives bool can report and leave with one return
// statement. Page -1 means no particular page.
bool Fail(Error* error, const std::string& file, const std::string& message, uint32_t status = 0,
          int64_t page = -1) {
  Problem p;
  p.file = file;
  p.status = status;
  p.page = page;
  p.message = message;
  SetError(error, p);
  return false;
}

// The resolution a page's file stores; 0 when the reader defaulted it.
void StoredResolution(const PropertyList& props, uint32_t* xdpi, uint32_t* ydpi) {
  PropertyList* list = const_cast<PropertyList*>(&props);
  // When the file stored no resolution both results are 0, even if the list holds PROP_DPIX and
  // PROP_DPIY, so a reader's default is not taken for the file's own value.
  bool stored = GetIntProperty(list, PROP_DPIF, 1) != 0;
  *xdpi = stored ? GetIntProperty(list, PROP_DPIX, 0) : 0;
  *ydpi = stored ? GetIntProperty(list, PROP_DPIY, 0) : 0;
}

// Used in both directions, for a decoded image by ToImage and for one to write by ToPage. The
// default case keeps the layout the pixels already have.
uint32_t LayoutOf(PixelFormat f, uint32_t native) {
  switch (f) {
    case PixelFormat::kRgba8:
      return LAYOUT_BGRA32;
    case PixelFormat::kRgb8:
      return LAYOUT_BGR24;
    case PixelFormat::kGray8:
      return LAYOUT_GRAY8;
    default:
      return native;
  }
}

// A decoded page in the pixel format asked for.
void ToImage(const Raster& r, PixelFormat format, Image* out) {
  out->width = r.width;
  out->height = r.height;
  out->format = format;
  // This names the matching raster layout, not the byte order of out->pixels: a kRgba8 image
  // carries LAYOUT_BGRA32 although its bytes run red, green, blue, alpha.
  out->layout = LayoutOf(format, r.layout);
  out->palette.clear();
  // Native pixels are copied whole, with any padding at the row ends, so the raster's stride has
  // to go along. A color count of 0 is taken as a full table of 256 entries.
  if (format == PixelFormat::kNative) {
    out->stride = r.stride;
    out->pixels.assign(r.bits.data(), r.bits.data() + r.bits.size());
    if (r.layout == LAYOUT_MONO1 || r.layout == LAYOUT_INDEXED8 || r.layout == LAYOUT_GRAY8)
      out->palette.assign(r.palette, r.palette + (r.colors ? r.colors : 256));
    return;
  }
  const size_t channels = format == PixelFormat::kRgba8 ? 4 : format == PixelFormat::kRgb8 ? 3 : 1;
  out->stride = size_t(r.width) * channels;
  out->pixels.resize(out->stride * r.height);
  // A buffer for one row, reused for every y: each layout is first turned into BGRA, so the loop
  // below needs to know only one source order.
  std::vector<uint8_t> bgra(size_t(r.width) * 4);
  for (uint32_t y = 0; y < r.height; ++y) {
    RowToBgra(r, y, bgra.data());
    uint8_t* o = out->Row(y);
    for (const uint8_t* p = bgra.data(); p < bgra.data() + bgra.size(); p += 4) {
      // Swaps blue and red and keeps alpha: B 10, G 20, R 30, A 255 is stored as 30, 20, 10, 255.
      if (channels == 4) {
        *o++ = p[2], *o++ = p[1], *o++ = p[0], *o++ = p[3];
        continue;
      }
      // RGB and gray have no alpha channel, so the pixel's alpha is worked into the colors first.
      // Gray is then computed from these results, not from the raw colors, so that transparent
      // pixels look alike in both formats.
      uint8_t red = OverWhite(p[2], p[3]), green = OverWhite(p[1], p[3]),
              blue = OverWhite(p[0], p[3]);
      if (channels == 3)
        *o++ = red, *o++ = green, *o++ = blue;
      else
        *o++ = Luma(red, green, blue);
    }
  }
}

// A host page holding an image to write.
bool ToPage(const Image& image, Page* page, std::string* error) {
  // The reverse of ToImage: takes the caller's pixels into a raster in the host's byte order,
  // checking the buffer before a row is read.
  uint32_t layout = LayoutOf(image.format, image.layout);
  Raster& r = page->raster;
  if (!r.Create(layout, image.width, image.height)) {
    *error = "an image of " + std::to_string(image.width) + "x" + std::to_string(image.height) +
             " pixels in " + LayoutName(layout) + " cannot be held";
    return false;
  }
  const size_t rowBytes = r.PixelBytes();
  // A stride of 0 means rows packed without padding.
  const size_t stride = image.stride ? image.stride : rowBytes;
  // The bytes the rows span, without overflow: a stride too large for the
  // rows to fit in memory is refused like a short buffer.
  const size_t size = image.pixels.size();
  // The last row needs no padding. With rows of 30 bytes, stride 32 and height 4 the need is 30 +
  // 3 * 32 = 126: 126 bytes give 96 / 32 = 3 and pass, 125 give 2 and are refused. The size is
  // compared with rowBytes before the subtraction, which would otherwise wrap.
  if (stride < rowBytes || size < rowBytes || (size - rowBytes) / stride < image.height - 1) {
    *error = "the image's pixels are fewer than its size and stride need";
    return false;
  }
  for (uint32_t y = 0; y < image.height; ++y) {
    const uint8_t* in = image.pixels.data() + size_t(y) * stride;
    uint8_t* o = r.Row(y);
    // Only these two formats arrive in red-first order; gray and native rows are already laid out
    // as the raster wants them and are copied as they are.
    if (image.format == PixelFormat::kRgba8 || image.format == PixelFormat::kRgb8) {
      const size_t c = image.format == PixelFormat::kRgba8 ? 4 : 3;
      for (uint32_t x = 0; x < image.width; ++x, in += c, o += c) {
        o[0] = in[2], o[1] = in[1], o[2] = in[0];
        if (c == 4) o[3] = in[3];
      }
    } else {
      std::memcpy(o, in, rowBytes);
    }
  }
  // Gray pixels without a palette get the plain ramp, in which value i is gray level i.
  if (layout == LAYOUT_GRAY8 && image.palette.empty()) {
    for (uint32_t i = 0; i < 256; ++i) r.palette[i] = {uint8_t(i), uint8_t(i), uint8_t(i), 0};
    r.colors = 256;
  } else if (!image.palette.empty()) {
    // Entries past 256 are ignored, as the raster's palette is not filled beyond that.
    r.colors = uint32_t(std::min<size_t>(image.palette.size(), 256));
    std::copy(image.palette.begin(), image.palette.begin() + r.colors, r.palette);
  } else if (layout == LAYOUT_MONO1) {
    // Without a palette a set bit means white; entry 0 stays as Create left it.
    r.palette[1] = {255, 255, 255, 0};
    r.colors = 2;
  }
  // Must come after the palette is settled, since it copies the palette and the color count into
  // the page's header.
  DescribeRaster(page);
  return true;
}

// The save table's values for "ID=VALUE" parameters.
bool ParseParameters(const FormatEntry& f, const std::vector<Parameter>& params,
                     WriteOptions* options, std::string* error) {
  FormatParameterList table;
  GetParameters(f, 0, &table);
  for (const Parameter& p : params) {
    ParamValue v;
    // Stops at the first bad parameter. Those before it are already in options, so options should
    // be dropped after a failure.
    if (!ParseParam(table, p, &v, error)) return false;
    options->params.push_back(v);
  }
  return true;
}

// owned keeps the pages alive while pointers is the plain list that WriteOptions' companion call,
// WritePages, and EditRequest take. The pointers are valid only as long as this object lives.
struct Pages {
  std::vector<std::unique_ptr<Page>> owned;
  std::vector<Page*> pointers;
};

bool MakePages(const std::vector<Image>& images, Pages* pages, Error* error,
               const std::string& file) {
  if (images.empty()) return Fail(error, file, "no pages to write");
  for (size_t i = 0; i < images.size(); ++i) {
    auto page = std::make_unique<Page>();
    std::string why;
    // The error carries the index of the image, counted from 0.
    if (!ToPage(images[i], page.get(), &why)) return Fail(error, file, why, 0, int64_t(i));
    // Taken before the move empties page. The Page itself stays where it is on the heap, so the
    // pointer remains valid when owned grows.
    pages->pointers.push_back(page.get());
    pages->owned.push_back(std::move(page));
  }
  return true;
}

const FormatEntry* Writable(const Kit& kit, const std::string& id, const std::string& file,
                            Error* error) {
  const FormatEntry* f = kit.plugin().FindById(id);
  if (!f || !f->CanWrite()) {
    Fail(error, file, id + ": not a format that can be written");
    return nullptr;
  }
  return f;
}

// The shared core of WriteFile and WriteMemory. The format, the parameters and all images are
// checked before WritePages gets the stream, so mistakes in the arguments are found before
// anything is written to out.
bool Write(const Kit& kit, const std::string& id, const std::vector<Image>& images, DSIO* out,
           const std::string& file, Error* error, const std::vector<Parameter>& params) {
  const FormatEntry* f = Writable(kit, id, file, error);
  if (!f) return false;
  WriteOptions options;
  std::string why;
  if (!ParseParameters(*f, params, &options, &why)) return Fail(error, file, why);
  Pages pages;
  if (!MakePages(images, &pages, error, file)) return false;
  std::vector<std::string> notes, warnings;
  bool single = false;
  Problem problem;
  if (!WritePages(*f, pages.pointers, options, out, nullptr, &notes, &warnings, &single,
                  &problem)) {
    // WritePages sees only a stream, so the name the caller knows is put in here.
    problem.file = file;
    SetError(error, problem);
    return false;
  }
  return true;
}

// The format of an existing file to edit, by detection.
const FormatEntry* EditableFormat(const Kit& kit, const std::string& path, EditRequest::Op op,
                                  Error* error) {
  // Opened only to detect the format. The entry returned is used after probe is gone, so it has to
  // belong to the plug-in and not to the Source.
  Source probe;
  Problem problem;
  if (!probe.Open(kit.plugin(), path, "", Limits(), &problem)) {
    SetError(error, problem);
    return nullptr;
  }
  const FormatEntry* f = probe.Format();
  if (!f || !CanEdit(*f, op)) {
    Fail(error, path,
         (f               ? f->id
          : probe.IsPam() ? std::string("PAM")
                          : std::string("the file")) +
             " cannot be edited in place this way");
    return nullptr;
  }
  return f;
}

// Detects the format anew on each call, so the delete and move functions need only fill in a
// request. The notes and the warning status end here: callers learn only success or failure.
bool Edit(const Kit& kit, const std::string& path, const EditRequest& request, Error* error) {
  const FormatEntry* f = EditableFormat(kit, path, request.op, error);
  if (!f) return false;
  std::vector<std::string> notes;
  uint32_t warning = 0;
  Problem problem;
  if (!EditPages(*f, path, request, nullptr, &notes, &warning, &problem)) {
    SetError(error, problem);
    return false;
  }
  return true;
}

}  // namespace

// Joins the parts that are present: file a.tif, page 2, no status and the message "no such page"
// give "a.tif: page 2: no such page". With a status, its name and hex code come before the
// message.
std::string Error::Text() const {
  std::string s = file.empty() ? "" : file + ": ";
  if (page >= 0) s += "page " + std::to_string(page) + ": ";
  if (status) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", status);
    s += std::string(StatusName(status)) + " (" + code + ")";
    if (!message.empty()) s += ": ";
  }
  return s + message;
}

bool Kit::Load(const std::string& path, Error* error) {
  std::string why;
  const std::string where = path.empty() ? DefaultPluginPath() : path;
  // A kit holds one plug-in: loading again would add a second copy of its
  // format table, and a failed second load would orphan the first.
  if (loaded_) return Fail(error, where, "the kit has a plug-in loaded already: " + plugin_.Path());
  // A failed load leaves loaded_ false, so Load may be called again with another path.
  loaded_ = plugin_.Load(where, &why);
  if (!loaded_) Fail(error, where, why);
  return loaded_;
}

std::vector<FormatInfo> Kit::Formats() const {
  std::vector<FormatInfo> out;
  for (const FormatEntry& f : plugin_.Formats()) {
    FormatInfo i;
    i.id = f.id;
    i.description = f.description;
    i.mime = f.mime;
    i.extensions = f.extensions;
    i.canRead = f.CanRead();
    i.canWrite = f.CanWrite();
    i.multipage = f.Multipage();
    i.canEdit = f.CanEdit();
    out.push_back(std::move(i));
  }
  return out;
}

// An id wins over an extension. FindByExtension expects a path, so a bare "tif" is looked up as
// "x.tif", while "scan.tif" and ".tif" already hold a dot and are passed unchanged.
const FormatEntry* Kit::Find(const std::string& idOrExtension) const {
  if (const FormatEntry* f = plugin_.FindById(idOrExtension)) return f;
  const std::string path =
      idOrExtension.find('.') == std::string::npos ? "x." + idOrExtension : idOrExtension;
  return plugin_.FindByExtension(path);
}

// These are defined here because destroying or replacing the held Source needs its complete type.
Reader::Reader() = default;
Reader::~Reader() = default;
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;

bool Reader::Open(const Kit& kit, const std::string& path, Error* error,
                  const ReadOptions& options) {
  // Kept for later, as Decode reads applyGamma from here for each page.
  options_ = options;
  // A failed open leaves the reader closed (no half-opened source).
  source_.reset();
  if (!kit.Loaded()) return Fail(error, path, "the plug-in is not loaded");
  source_ = std::make_unique<Source>();
  Problem problem;
  if (source_->Open(kit.plugin(), path, options.format, options.limits, &problem)) return true;
  SetError(error, problem);
  source_.reset();
  return false;
}

// Takes the same steps as Open on bytes in memory; name fills the place of the path in error
// messages.
bool Reader::OpenMemory(const Kit& kit, const void* data, size_t size, Error* error,
                        const ReadOptions& options, const std::string& name) {
  options_ = options;
  // A failed open leaves the reader closed (no half-opened source).
  source_.reset();
  if (!kit.Loaded()) return Fail(error, name, "the plug-in is not loaded");
  source_ = std::make_unique<Source>();
  Problem problem;
  if (source_->OpenMemory(kit.plugin(), data, size, name, options.format, options.limits, &problem))
    return true;
  SetError(error, problem);
  source_.reset();
  return false;
}

const FormatEntry* Reader::Format() const { return source_ ? source_->Format() : nullptr; }

std::string Reader::FormatId() const {
  if (!source_) return "";
  // PAM is tested first, since such a source is handled by the host itself and the format entry is
  // dereferenced otherwise.
  return source_->IsPam() ? "PAM" : source_->Format()->id;
}

uint32_t Reader::PageCount() const { return source_ ? source_->PageCount() : 0; }

// Checks that a file is open and the page exists before asking the source, then copies the results
// out, so the description does not depend on the reader staying open.
bool Reader::Describe(uint32_t page, PageDescription* out, Error* error) {
  if (!source_) return Fail(error, "", "no file is open");
  if (page >= source_->PageCount())
    return Fail(error, source_->Name(), "no such page", 0, int64_t(page));
  Problem problem;
  if (!source_->Describe(page, &problem)) {
    SetError(error, problem);
    return false;
  }
  const Page& p = source_->GetPage(page);
  *out = PageDescription();
  out->width = uint32_t(p.info.header.biWidth);
  // A negative biHeight marks rows stored top down; only the size is wanted. It is widened before
  // the sign is changed because -2147483648 has no positive counterpart in 32 bits.
  out->height = uint32_t(p.info.header.biHeight < 0 ? -int64_t(p.info.header.biHeight)
                                                    : p.info.header.biHeight);
  out->layout = p.info.layout;
  StoredResolution(p.props, &out->xdpi, &out->ydpi);
  // Each property keeps its id, name and kind; a value is filled in only for integers, doubles and
  // strings. Another kind still appears in the list, with its value fields at their defaults.
  for (uint64_t i = 0; i < p.props.count; ++i) {
    const ::Property& src = p.props.items[i];
    Property prop;
    prop.id = src.id;
    prop.name = FourCCText(src.id);
    prop.kind = src.type;
    if (src.type == PT_INT) prop.number = uint32_t(src.value.u);
    if (src.type == PT_DOUBLE) prop.real = src.value.d;
    if (src.type == PT_STRING && src.value.text) {
      DString text(src.value.text);
      // The stored text is taken as Latin-1 and converted, so prop.text is UTF-8.
      prop.text = Latin1ToUtf8(std::string(text.GetText(), size_t(text.GetLength())));
    }
    out->properties.push_back(std::move(prop));
  }
  return true;
}

bool Reader::Decode(uint32_t page, PixelFormat format, Image* out, Error* error) {
  if (!source_) return Fail(error, "", "no file is open");
  if (page >= source_->PageCount())
    return Fail(error, source_->Name(), "no such page", 0, int64_t(page));
  DecodeOptions options;
  options.applyGamma = options_.applyGamma;
  std::vector<Problem> problems;
  // A failure may come without any recorded problem, so a general message is used then instead of
  // reading the front of an empty list.
  if (!source_->Decode({page}, options, nullptr, &problems)) {
    if (problems.empty())
      return Fail(error, source_->Name(), "the page could not be decoded", 0, int64_t(page));
    SetError(error, problems.front());
    return false;
  }
  Page& p = source_->GetPage(page);
  ToImage(p.raster, format, out);
  StoredResolution(p.props, &out->xdpi, &out->ydpi);
  // Only a warning status is passed on; any other status shows as 0.
  out->warning = StatusIsWarning(p.readStatus) ? p.readStatus : 0;
  // The image holds its own copy. Of the pages decoded one at a time only
  // the last keeps its pixels, so that it can be asked for again (in another
  // pixel format, say) without a second read: many readers read a page's
  // data once, from where opening the file left the stream. The pages a
  // one-call format decoded together stay for the next request.
  if (!source_->OneCall() && !source_->IsPam())
    for (uint32_t i = 0; i < source_->PageCount(); ++i)
      if (i != page && source_->Reached(i) && source_->GetPage(i).decoded) source_->Release(i);
  return true;
}

// Pages decoded before a failure stay in out, so its size then tells which page failed. With no
// file open the page count is 0 and the result is true with an empty list.
bool Reader::DecodeAll(PixelFormat format, std::vector<Image>* out, Error* error) {
  out->clear();
  for (uint32_t i = 0; i < PageCount(); ++i) {
    Image image;
    if (!Decode(i, format, &image, error)) return false;
    out->push_back(std::move(image));
  }
  return true;
}

bool WriteFile(const Kit& kit, const std::string& id, const std::vector<Image>& pages,
               const std::string& path, Error* error, const std::vector<Parameter>& params) {
  OutputFile file;
  std::string why;
  // The target is opened before the format and images are checked, so each failure after this
  // point has to end in Abort rather than Commit.
  if (!file.Open(path, false, &why)) return Fail(error, path, why);
  if (!Write(kit, id, pages, file.Stream(), path, error, params)) {
    file.Abort();
    return false;
  }
  if (!file.Commit(&why)) return Fail(error, path, why);
  return true;
}

// Writes to a memory block first and copies at the end, so a failed write leaves the caller's
// vector as it was.
bool WriteMemory(const Kit& kit, const std::string& id, const std::vector<Image>& pages,
                 std::vector<uint8_t>* out, Error* error, const std::vector<Parameter>& params) {
  DSizedMemoryBlock block;
  if (!Write(kit, id, pages, &block, "memory", error, params)) return false;
  int64_t size = block.GetDataSize();
  const uint8_t* data = block.Data();
  out->assign(data, data + (IoFailed(size) ? 0 : size_t(size)));
  return true;
}

bool InsertPages(const Kit& kit, const std::string& path, int32_t position,
                 const std::vector<Image>& pages, Error* error,
                 const std::vector<Parameter>& params) {
  // The format is needed here, before Edit finds it again, because the parameters are parsed
  // against its table.
  const FormatEntry* f = EditableFormat(kit, path, EditRequest::kInsert, error);
  if (!f) return false;
  EditRequest request;
  request.op = EditRequest::kInsert;
  request.first = position;
  std::string why;
  if (!ParseParameters(*f, params, &request.options, &why)) return Fail(error, path, why);
  // Must live until Edit returns: the request holds only plain pointers to these pages.
  Pages held;
  if (!MakePages(pages, &held, error, path)) return false;
  request.pages = held.pointers;
  return Edit(kit, path, request, error);
}

// The range is passed on as given; judging it is left to the format's own DeletePages.
bool DeletePages(const Kit& kit, const std::string& path, int32_t first, int32_t count,
                 Error* error) {
  EditRequest request;
  request.op = EditRequest::kDelete;
  request.first = first;
  request.count = count;
  return Edit(kit, path, request, error);
}

// As with deleting, first, count and dest are not checked here, and what dest refers to is decided
// by the format's MovePages.
bool MovePages(const Kit& kit, const std::string& path, int32_t first, int32_t count, int32_t dest,
               Error* error) {
  EditRequest request;
  request.op = EditRequest::kMove;
  request.first = first;
  request.count = count;
  request.dest = dest;
  return Edit(kit, path, request, error);
}

}  // namespace rskit
