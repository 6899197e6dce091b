// Sorted property lists and append-only image-operation lists.
#include "properties/properties.h"

#include <cstring>

#include "host_runtime/hostlib40.h"

namespace {

// Binary search. Returns the index of the entry with id, or -1 and the
// position at which id must be inserted to keep the order.
int64_t Search(const PropertyList* list, uint32_t id, uint64_t* insertAt) {
  if (list->count == 0 || id > list->items[list->count - 1].id) {
    *insertAt = list->count;  // past the last entry: appended, nothing moves
    return -1;
  }
  uint64_t lo = 0, hi = list->count;
  while (lo + 1 < hi) {
    uint64_t mid = (lo + hi) / 2;
    uint32_t midId = list->items[mid].id;
    if (midId == id) return int64_t(mid);
    if (id < midId)
      hi = mid;
    else
      lo = mid;
  }
  if (list->items[lo].id == id) return int64_t(lo);
  *insertAt = id > list->items[lo].id ? lo + 1 : lo;
  return -1;
}

// A page's properties: the first array of a property list holds this many
// entries, as many as the formats describe a typical page with (up to 13),
// so that describing a page takes one allocation instead of one for every
// four entries.
constexpr uint64_t kFirstPropertyCapacity = 16;

// Grows items/capacity so that at least `needed` entries fit: by half from
// 16 entries on, else to `needed` rounded up to four, and to at least
// `minimum`. Leaves the list unchanged and returns false when memory runs
// out.
bool Grow(void** items, uint64_t count, uint64_t* capacity, uint64_t needed, size_t entrySize,
          uint64_t minimum) {
  if (*capacity >= needed) return true;
  uint64_t cap = *capacity >= 16 ? *capacity + *capacity / 2 : 0;
  if (cap < needed) {
    if (needed > (UINT64_MAX - 3)) return false;
    cap = (needed + 3) & ~uint64_t(3);
  }
  if (cap < minimum) cap = minimum;
  if (cap > UINT64_MAX / entrySize) return false;
  uint64_t bytes = cap * entrySize;
  void* grown = MKreallocI(*items, bytes, 0);
  if (!grown) {
    grown = MKallocI(bytes, MK_ZERO_FILL);
    if (!grown) return false;
    if (*items) {
      std::memcpy(grown, *items, count * entrySize);
      MKfree(*items);
    }
  }
  *items = grown;
  *capacity = cap;
  return true;
}

// Finds or inserts the entry for id with the given kind. Returns null when
// the list cannot grow.
Property* Obtain(PropertyList* list, uint32_t id, uint32_t kind, bool* created) {
  uint64_t at = 0;
  int64_t found = Search(list, id, &at);
  *created = false;
  if (found < 0) {
    void* items = list->items;
    if (!Grow(&items, list->count, &list->capacity, list->count + 1, sizeof(Property),
              kFirstPropertyCapacity))
      return nullptr;
    list->items = static_cast<Property*>(items);
    if (at < list->count)
      std::memmove(&list->items[at + 1], &list->items[at], (list->count - at) * sizeof(Property));
    Property* p = &list->items[at];
    std::memset(p, 0, sizeof(*p));
    p->id = id;
    p->type = kind;
    list->count++;
    *created = true;
    return p;
  }
  return &list->items[found];
}

// Releases the value of p and clears it, leaving kind 0.
void ReleaseValue(Property* p) {
  if (p->type == PT_STRING && p->value.text) {
    delete p->value.text;
  } else if (p->type == PT_BLOB && p->block) {
    MKfree(p->block);
  }
  p->type = 0;
  p->value.u = 0;
  p->block = nullptr;
}

// Makes p a string property with an empty or kept DStringW. Returns false
// when no string object can be made.
bool MakeString(Property* p, bool created) {
  if (!created && p->type == PT_STRING && p->value.text) return true;
  if (!created || p->type != PT_STRING) ReleaseValue(p);
  p->value.text = new DStringW;
  if (!p->value.text) {
    p->type = 0;
    return false;
  }
  p->type = PT_STRING;
  return true;
}

}  // namespace

const FormatParamEnumItem kNoYesParamItems[2] = {{0, L"No"}, {1, L"Yes"}};

Property* FindProperty(PropertyList* list, uint32_t id) {
  if (!list || list->count == 0) return nullptr;
  uint64_t at;
  int64_t found = Search(list, id, &at);
  return found < 0 ? nullptr : &list->items[found];
}

int SetIntProperty(PropertyList* list, uint32_t id, uint32_t value) {
  bool created;
  Property* p = Obtain(list, id, PT_INT, &created);
  if (!p) return 1;
  if (p->type != PT_INT) {
    ReleaseValue(p);
    p->type = PT_INT;
  }
  p->value.u = value;
  return 1;
}

int SetDoubleProperty(PropertyList* list, uint32_t id, double value) {
  bool created;
  Property* p = Obtain(list, id, PT_DOUBLE, &created);
  if (!p) return 1;
  if (p->type != PT_DOUBLE) {
    ReleaseValue(p);
    p->type = PT_DOUBLE;
  }
  p->value.d = value;
  return 1;
}

int SetBlobProperty(PropertyList* list, uint32_t id, const void* data, uint64_t size) {
  if (size && !data) return 0;
  void* block = MKallocI(size ? size : 1, MK_ZERO_FILL);
  if (!block) return 0;
  if (size) std::memcpy(block, data, size_t(size));
  bool created;
  Property* p = Obtain(list, id, PT_BLOB, &created);
  if (!p) {
    MKfree(block);
    return 0;
  }
  if (!created) ReleaseValue(p);
  p->type = PT_BLOB;
  p->value.u = size;
  p->block = block;
  return 1;
}

const void* GetBlobProperty(PropertyList* list, uint32_t id, uint64_t* size) {
  *size = 0;
  Property* p = FindProperty(list, id);
  if (!p || p->type != PT_BLOB || !p->block) return nullptr;
  *size = p->value.u;
  return p->block;
}

int SetStringProperty(PropertyList* list, uint32_t id, const char* text, int32_t length) {
  bool created;
  Property* p = Obtain(list, id, PT_STRING, &created);
  if (!p || !MakeString(p, created)) return 0;
  if (text) {
    p->value.text->Empty();
    p->value.text->Append(text, length);
  }
  return 1;
}

int SetWideStringProperty(PropertyList* list, uint32_t id, const wchar_t* text, int32_t length) {
  bool created;
  Property* p = Obtain(list, id, PT_STRING, &created);
  if (!p || !MakeString(p, created)) return 0;
  if (text) p->value.text->Copy(text, length);
  return 1;
}

void AppendImageOp(ImageOpList* list, const ImageOp* op) {
  if (!list || !op) return;
  void* items = list->items;
  if (!Grow(&items, list->count, &list->capacity, list->count + 1, sizeof(ImageOp), 0)) return;
  list->items = static_cast<ImageOp*>(items);
  if (list->capacity > list->count) {
    std::memcpy(&list->items[list->count], op, sizeof(ImageOp));
    list->count++;
  }
}

void AppendImageOp(ImageOpList* list, uint32_t code, uint64_t value) {
  ImageOp op = {};
  op.code = code;
  op.value.u = value;
  AppendImageOp(list, &op);
}

void AppendImageOpDouble(ImageOpList* list, uint32_t code, double value) {
  ImageOp op = {};
  op.code = code;
  op.value.d = value;
  AppendImageOp(list, &op);
}

uint32_t GetIntProperty(PropertyList* list, uint32_t id, uint32_t fallback) {
  Property* p = FindProperty(list, id);
  return p && p->type == PT_INT ? uint32_t(p->value.u) : fallback;
}

void ClearPropertyList(PropertyList* list) {
  if (!list) return;
  for (uint64_t i = 0; i < list->count; ++i) ReleaseValue(&list->items[i]);
  MKfree(list->items);
  list->items = nullptr;
  list->count = 0;
  list->capacity = 0;
}

void ClearImageOpList(ImageOpList* list) {
  if (!list) return;
  MKfree(list->items);
  list->items = nullptr;
  list->count = 0;
  list->capacity = 0;
}
