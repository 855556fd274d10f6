// The binding of the export reader: which element and attribute fills which
// field. Each record has a small table of its fields; one generic reader
// walks an element with the scanner and dispatches on the local name.
#include "torvane/decode.h"

#include <algorithm>
#include <iterator>
#include <span>
#include <type_traits>
#include <utility>

#include "torvane/numbers.h"
#include "torvane/scanner.h"

namespace torvane {
namespace {

class Binder;

// Names are short: a plain loop beats a call of memcmp.
inline bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

template <class R>
struct Child {
  std::string_view name;  // the element, or the wrapper of a list path
  std::string_view item;  // the item element inside the wrapper, if any
  bool (*read)(Binder&, R*);
  // A list field whose items gather in the binder's scratch list while the
  // record is read: where this record's items start there, and the move of
  // them into the field once the record ends.
  size_t (*mark)(Binder&) = nullptr;
  void (*collect)(Binder&, R*, size_t from) = nullptr;
};

template <class R>
struct Attr {
  std::string_view name;
  bool (*apply)(Binder&, R*, std::string_view);
};

// Specialised below for every record: `attrs`, `children` and `text` (the
// character-data field), each where the record has them.
template <class R>
struct Layout;

template <class R>
concept HasAttrs = requires {
  Layout<R>::attrs;
};
template <class R>
concept HasChildren = requires {
  Layout<R>::children;
};
template <class R>
concept HasText = requires {
  Layout<R>::text;
};

// Whether the record has list fields gathered in the binder's scratch lists.
template <class R>
constexpr bool HasGatheredLists() {
  if constexpr (HasChildren<R>) {
    for (const Child<R>& child : Layout<R>::children) {
      if (child.mark != nullptr) return true;
    }
  }
  return false;
}

// Room for where each child's gathered items start.
template <class R>
constexpr size_t GatheredSlots() {
  if constexpr (HasGatheredLists<R>()) {
    return std::size(Layout<R>::children);
  } else {
    return 1;
  }
}

class Binder {
 public:
  Binder(std::string_view doc, TextStore* texts, const std::function<bool(size_t)>& passed)
      : scanner_(doc), texts_(texts), passed_(passed) {}

  Error Run(Data* out);

  bool Read(TextView* out) {
    std::string_view simple;
    if (scanner_.SimpleContent(&simple)) {
      *out = texts_->Keep(simple);
      return true;
    }
    text_.clear();
    if (!ReadContent(&text_)) return false;
    *out = texts_->Keep(text_);
    return true;
  }
  bool Read(int64_t* out) {
    std::string_view text;
    return ReadNumber(&text) && Check(ParseIntField(text, out));
  }
  bool Read(double* out) {
    std::string_view text;
    return ReadNumber(&text) && Check(ParseRealField(text, out));
  }
  template <class R>
  bool Read(R* rec);

  bool Assign(TextView* out, std::string_view value) {
    *out = texts_->Keep(value);
    return true;
  }
  bool Assign(int64_t* out, std::string_view value) { return Check(ParseIntField(value, out)); }

  // Lists of small items are gathered here and moved into their field in
  // one piece when the record ends, so that each field holds an array of
  // exactly its size: grown item by item, the arrays of the metadata alone
  // would leave about a third of their memory unused. The records that hold
  // such lists can nest (the root's metadata and a source shot's), so each
  // record takes the items from its own starting point on.
  template <class T>
  std::vector<T>& Scratch() {
    if constexpr (std::is_same_v<T, MetadataItem>) return metadata_;
    if constexpr (std::is_same_v<T, Note>) return notes_;
    if constexpr (std::is_same_v<T, FrameTableEntry>) return frames_;
  }

  // Source shots are large records that are built in place in their list.
  // Grown by doubling, the list would be moved again and again and leave
  // its old arrays behind as holes; once a few shots are read, the rest of
  // the document tells how many to expect.
  template <class T>
  void MakeRoom(std::vector<T>* list);

 private:
  // Reads up to the end of the current element, collecting its text into
  // *text (when not null) and skipping its children.
  bool ReadContent(std::string* text);
  // Reads the text of a number element; *text is valid until the next read.
  bool ReadNumber(std::string_view* text) {
    if (scanner_.SimpleContent(text)) return true;
    number_.clear();
    if (!ReadContent(&number_)) return false;
    *text = number_;
    return true;
  }
  template <class R>
  bool ReadChild(R* rec, std::span<const Child<R>> children);
  // Tells passed_ how far the reading has come, every kPassedStep bytes;
  // false when it asks the reading to stop.
  bool NotePassed() {
    const size_t at = scanner_.offset();
    if (at - told_ < kPassedStep || !passed_) return true;
    told_ = at;
    return passed_(at) || Check(Error::Interrupted("Interrupted."));
  }
  static constexpr size_t kPassedStep = size_t{1} << 20;

  bool Check(Error err) {
    if (!err) return true;
    error_ = std::move(err);
    return false;
  }

  Scanner scanner_;
  TextStore* texts_;
  const std::function<bool(size_t)>& passed_;
  size_t told_ = 0;
  Error error_;
  std::string text_;    // text of the text element being read
  std::string number_;  // text of the number element being read
  std::vector<MetadataItem> metadata_;
  std::vector<Note> notes_;
  std::vector<FrameTableEntry> frames_;
  // Where in the document the first item of the growing source shot list
  // began.
  size_t shots_from_ = 0;
};

template <class T>
void Binder::MakeRoom(std::vector<T>* list) {
  const size_t size = list->size();
  if (size < list->capacity()) return;
  const size_t at = scanner_.offset();
  if (size == 0) shots_from_ = at;
  if (size < 16 || at <= shots_from_) {
    list->reserve(size < 8 ? 16 : size * 2);
    return;
  }
  // The bytes still to come at the rate seen so far, with an eighth to
  // spare; never more room than those bytes would take as records, so an
  // odd document cannot make it reserve more than its own size.
  const size_t left = scanner_.remaining();
  const size_t per_item = (at - shots_from_) / size + 1;
  size_t more = left / per_item;
  more += more / 8 + 16;
  more = std::min(more, left / sizeof(T) + 16);
  list->reserve(size + std::max(more, size / 2));
}

template <class T>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Class = C;
  using Type = T;
};
template <auto M>
using ClassOf = typename MemberOf<decltype(M)>::Class;

template <auto M>
bool ReadField(Binder& b, ClassOf<M>* rec) {
  return b.Read(&(rec->*M));
}

template <auto M>
using ItemOf =
    typename std::remove_reference_t<decltype(std::declval<ClassOf<M>&>().*M)>::value_type;

template <auto M>
bool ReadItem(Binder& b, ClassOf<M>* rec) {
  if constexpr (std::is_same_v<ItemOf<M>, SourceShot>) {
    auto& list = rec->*M;
    b.MakeRoom(&list);
    list.emplace_back();
    return b.Read(&list.back());
  } else {
    auto& list = b.Scratch<ItemOf<M>>();
    list.emplace_back();
    return b.Read(&list.back());
  }
}

template <auto M>
size_t MarkItems(Binder& b) {
  return b.Scratch<ItemOf<M>>().size();
}

template <auto M>
void CollectItems(Binder& b, ClassOf<M>* rec, size_t from) {
  auto& list = b.Scratch<ItemOf<M>>();
  if (list.size() == from) return;
  auto& field = rec->*M;
  field.reserve(field.size() + (list.size() - from));
  for (auto it = list.begin() + static_cast<ptrdiff_t>(from); it != list.end(); ++it) {
    field.push_back(std::move(*it));
  }
  list.resize(from);
}

template <auto M>
constexpr bool kGathered = !std::is_same_v<ItemOf<M>, SourceShot>;

template <auto M>
bool ApplyAttr(Binder& b, ClassOf<M>* rec, std::string_view value) {
  return b.Assign(&(rec->*M), value);
}

// A text, number or record field read from a child element.
template <auto M>
constexpr Child<ClassOf<M>> El(std::string_view name) {
  return {name, {}, &ReadField<M>};
}
// A list field: every `name` child is one more item.
template <auto M>
constexpr Child<ClassOf<M>> Each(std::string_view name) {
  if constexpr (kGathered<M>) {
    return {name, {}, &ReadItem<M>, &MarkItems<M>, &CollectItems<M>};
  } else {
    return {name, {}, &ReadItem<M>};
  }
}
// A list field read from the `item` children of every `wrapper` child.
template <auto M>
constexpr Child<ClassOf<M>> Path(std::string_view wrapper, std::string_view item) {
  if constexpr (kGathered<M>) {
    return {wrapper, item, &ReadItem<M>, &MarkItems<M>, &CollectItems<M>};
  } else {
    return {wrapper, item, &ReadItem<M>};
  }
}
template <auto M>
constexpr Attr<ClassOf<M>> At(std::string_view name) {
  return {name, &ApplyAttr<M>};
}

template <>
struct Layout<MRGB> {
  static constexpr Child<MRGB> children[] = {El<&MRGB::M>("m"), El<&MRGB::R>("r"),
                                             El<&MRGB::G>("g"), El<&MRGB::B>("b")};
};
template <>
struct Layout<HSL> {
  static constexpr Child<HSL> children[] = {El<&HSL::H>("h"), El<&HSL::S>("s"), El<&HSL::L>("l")};
};
template <>
struct Layout<CSI> {
  static constexpr Child<CSI> children[] = {El<&CSI::C>("c"), El<&CSI::S>("s"), El<&CSI::I>("i")};
};
template <>
struct Layout<Temperature> {
  static constexpr Child<Temperature> children[] = {El<&Temperature::K>("k"),
                                                    El<&Temperature::T>("t")};
};
template <>
struct Layout<Aperture> {
  static constexpr Child<Aperture> children[] = {El<&Aperture::D>("d"), El<&Aperture::C>("c")};
};
template <>
struct Layout<ShotInput> {
  static constexpr Child<ShotInput> children[] = {
      El<&ShotInput::Colorspace>("colorspace"),
      El<&ShotInput::EOTF>("eotf"),
      El<&ShotInput::Gamma>("gamma"),
      El<&ShotInput::Flip>("flip"),
      El<&ShotInput::Flop>("flop"),
  };
};
template <>
struct Layout<Colorgrade> {
  static constexpr Child<Colorgrade> children[] = {
      El<&Colorgrade::Offset>("offset"),
      El<&Colorgrade::PreGain>("pre-gain"),
      El<&Colorgrade::Lift>("lift"),
      El<&Colorgrade::Gamma>("gamma"),
      El<&Colorgrade::Gain>("gain"),
      El<&Colorgrade::ColorA>("color-a"),
      El<&Colorgrade::ColorB>("color-b"),
      El<&Colorgrade::Tone>("tone"),
      El<&Colorgrade::Temperature>("temperature"),
      El<&Colorgrade::Aperture>("aperture"),
      El<&Colorgrade::Input>("input"),
  };
};
template <>
struct Layout<ShotView> {
  static constexpr Child<ShotView> children[] = {
      El<&ShotView::ProjectionType>("projection_type"),
      El<&ShotView::StereoMode>("stereo_mode"),
  };
};
template <>
struct Layout<Size> {
  static constexpr Child<Size> children[] = {El<&Size::Width>("width"),
                                             El<&Size::Height>("height")};
};
template <>
struct Layout<ShotHandles> {
  static constexpr Child<ShotHandles> children[] = {El<&ShotHandles::In>("in"),
                                                    El<&ShotHandles::Out>("out")};
};
// Read from direct children of both <shot> and <source_shot>.
template <>
struct Layout<ShotData> {
  static constexpr Child<ShotData> children[] = {
      El<&ShotData::Name>("name"),
      El<&ShotData::ReelID>("reel_id"),
      El<&ShotData::Scene>("scene"),
      El<&ShotData::Take>("take"),
      El<&ShotData::Length>("length"),
      El<&ShotData::FPS>("fps"),
      El<&ShotData::Timecode>("timecode"),
      El<&ShotData::MOS>("MOS"),
      El<&ShotData::Colorgrade>("colorgrade"),
      El<&ShotData::View>("view"),
      El<&ShotData::Size>("size"),
      El<&ShotData::Handles>("handles"),
  };
};
template <>
struct Layout<Note> {
  static constexpr Attr<Note> attrs[] = {At<&Note::Status>("status"), At<&Note::Frame>("frame"),
                                         At<&Note::ID>("id")};
  static constexpr TextView Note::*text = &Note::Text;
};
template <>
struct Layout<Notes> {
  static constexpr Attr<Notes> attrs[] = {At<&Notes::Mid>("mid")};
  static constexpr Child<Notes> children[] = {Each<&Notes::Notes>("note")};
};
template <>
struct Layout<MetadataItem> {
  static constexpr Child<MetadataItem> children[] = {El<&MetadataItem::Key>("key"),
                                                     El<&MetadataItem::Value>("value")};
};
template <>
struct Layout<SourceShot> {
  static constexpr Attr<SourceShot> attrs[] = {At<&SourceShot::OutputFile>("output_file"),
                                               At<&SourceShot::OutputFrame>("output_frame")};
  static constexpr Child<SourceShot> children[] = {
      El<&SourceShot::File>("file"),
      El<&SourceShot::Notes>("notes"),
      Path<&SourceShot::Metadata>("metadata", "dataitem"),
  };
};
template <>
struct Layout<FrameTableEntry> {
  static constexpr Attr<FrameTableEntry> attrs[] = {At<&FrameTableEntry::Frame>("frame")};
  static constexpr TextView FrameTableEntry::*text = &FrameTableEntry::Path;
};
template <>
struct Layout<RenderInfo> {
  static constexpr Child<RenderInfo> children[] = {
      El<&RenderInfo::VideoCodec>("video_codec"),
      El<&RenderInfo::VideoFormat>("video_format"),
  };
};
template <>
struct Layout<Shot> {
  static constexpr Attr<Shot> attrs[] = {At<&Shot::UUID>("uuid"), At<&Shot::Type>("type"),
                                         At<&Shot::Timeline>("timeline")};
  static constexpr Child<Shot> children[] = {
      El<&Shot::Filespec>("filespec"),
      Path<&Shot::FrameTable>("frame_table", "file"),
      El<&Shot::RenderInfo>("render_info"),
      Path<&Shot::SourceShots>("source_shots", "source_shot"),
  };
};
template <>
struct Layout<Render> {
  static constexpr Attr<Render> attrs[] = {At<&Render::Result>("result")};
  static constexpr Child<Render> children[] = {El<&Render::Shot>("shot")};
};
template <>
struct Layout<Data> {
  static constexpr Attr<Data> attrs[] = {
      At<&Data::DateTime>("datetime"),    At<&Data::Version>("version"),
      At<&Data::Project>("project"),      At<&Data::ProjectPath>("project_path"),
      At<&Data::MediaPath>("media_path"), At<&Data::RenderPath>("render_path"),
      At<&Data::TempPath>("temp_path"),   At<&Data::WatchFolder>("watch_folder"),
  };
  static constexpr Child<Data> children[] = {
      El<&Data::Render>("render"),
      Path<&Data::Metadata>("metadata", "dataitem"),
  };
};

bool Binder::ReadContent(std::string* text) {
  for (;;) {
    switch (scanner_.Next(text)) {
      case Scanner::Item::kEnd:
        return true;
      case Scanner::Item::kStart:
        if (!scanner_.Skip()) return false;
        break;
      default:
        return false;
    }
  }
}

template <class R>
bool Binder::Read(R* rec) {
  if constexpr (HasAttrs<R>) {
    // Each attribute in turn, so that a repeated one ends with its last value.
    for (const Scanner::Attribute& attr : scanner_.attributes()) {
      for (const Attr<R>& field : Layout<R>::attrs) {
        if (SameName(field.name, attr.local)) {
          if (!field.apply(*this, rec, attr.value)) return false;
          break;
        }
      }
    }
  }
  if constexpr (HasText<R>) {
    // A record with a text has no children (see the layouts): the rest of
    // the element is its text.
    static_assert(!HasChildren<R>);
    return Read(&(rec->*Layout<R>::text));
  }
  [[maybe_unused]] size_t from[GatheredSlots<R>()];
  if constexpr (HasGatheredLists<R>()) {
    for (size_t i = 0; i < std::size(Layout<R>::children); ++i) {
      const Child<R>& child = Layout<R>::children[i];
      if (child.mark != nullptr) from[i] = child.mark(*this);
    }
  }
  for (;;) {
    switch (scanner_.Next(nullptr)) {
      case Scanner::Item::kEnd:
        if constexpr (HasGatheredLists<R>()) {
          for (size_t i = 0; i < std::size(Layout<R>::children); ++i) {
            const Child<R>& child = Layout<R>::children[i];
            if (child.collect != nullptr) child.collect(*this, rec, from[i]);
          }
        }
        return true;
      case Scanner::Item::kStart:
        break;
      default:
        return false;
    }
    bool ok;
    if constexpr (HasChildren<R>) {
      ok = ReadChild<R>(rec, Layout<R>::children);
    } else {
      ok = scanner_.Skip();
    }
    if (!ok || !NotePassed()) return false;
  }
}

template <class R>
bool Binder::ReadChild(R* rec, std::span<const Child<R>> children) {
  const std::string_view local = scanner_.local();
  for (const Child<R>& child : children) {
    if (!SameName(child.name, local)) continue;
    if (child.item.empty()) return child.read(*this, rec);
    for (;;) {
      switch (scanner_.Next(nullptr)) {
        case Scanner::Item::kEnd:
          return true;
        case Scanner::Item::kStart:
          if (SameName(scanner_.local(), child.item) ? !child.read(*this, rec) : !scanner_.Skip()) {
            return false;
          }
          if (!NotePassed()) return false;
          break;
        default:
          return false;
      }
    }
  }
  if constexpr (std::is_base_of_v<ShotData, R> && !std::is_same_v<ShotData, R>) {
    return ReadChild<ShotData>(rec, Layout<ShotData>::children);
  } else {
    return scanner_.Skip();
  }
}

// The namespace of the root's name as its own declarations give it; an
// undeclared prefix stands for itself.
std::string RootSpace(std::string_view prefix, std::span<const Scanner::Attribute> attributes) {
  if (prefix == "xml") return "http://www.w3.org/XML/1998/namespace";
  std::string_view space = prefix;
  if (prefix == "xmlns") return std::string(space);
  for (const Scanner::Attribute& attr : attributes) {
    const bool declares = prefix.empty() ? attr.prefix.empty() && attr.local == "xmlns"
                                         : attr.prefix == "xmlns" && attr.local == prefix;
    if (declares) space = attr.value;
  }
  return std::string(space);
}

Error Binder::Run(Data* out) {
  switch (scanner_.Next(nullptr)) {
    case Scanner::Item::kStart:
      break;
    case Scanner::Item::kNone:
      return Error::Failure("EOF");
    default:
      return scanner_.TakeError();
  }
  const std::string_view local = scanner_.local();
  if (local != "torvane") {
    return Error::Failure("expected element type <torvane> but have <" + std::string(local) + ">");
  }
  out->XMLName.Space = texts_->Keep(RootSpace(scanner_.prefix(), scanner_.attributes()));
  out->XMLName.Local = texts_->Keep(local);
  if (Read(out)) return Error();
  if (error_) return std::move(error_);
  Error err = scanner_.TakeError();
  // Every stop before the root's end is a refusal, never a quiet success.
  return err ? std::move(err) : Error::Failure("XML syntax error: unexpected EOF");
}

}  // namespace

Error decodeExport(std::string_view bytes, Data* out, const std::function<bool(size_t)>& passed) {
  *out = Data();
  auto texts = std::make_shared<TextStore>();
  out->Texts = texts;
  Binder binder(bytes, texts.get(), passed);
  return binder.Run(out);
}

}  // namespace torvane
