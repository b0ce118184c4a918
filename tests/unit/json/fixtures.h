// Small record, enumeration and tagged types that exercise every rule of the
// JSON tables.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/shape.h"

namespace jov::json::testing {

// Names are listed in enumerator order; the same array supplies the choices named in an
// unknown-variant error, as in expected one of `red`, `green`, `blue`.
enum class Color { red, green, blue };
inline constexpr std::string_view kColorNames[] = {"red", "green", "blue"};
inline bool read_json(Reader& r, Value& v, Color& c) { return read_enum(r, v, c, kColorNames); }
inline void write_json(Writer& w, Color c) { write_enum(w, c, kColorNames); }

struct Sample {
  std::string name;
  std::optional<std::string> note;
  // The value taken when `count` is absent; the read tests expect it written back as 7.
  std::uint32_t count = 7;
  std::vector<std::string> tags;
};
// `name` must be present, `note` is written as null when unset, `count` falls back to its
// initializer, and `tags` is dropped from output when empty. In the array form the elements follow
// this table, and only trailing defaulted ones may be left off, so `["a"]` is refused while
// `["a",null]` reads.
inline constexpr Field<Sample> kSampleFields[] = {
    required<&Sample::name>("name"),
    optional<&Sample::note>("note"),
    defaulted<&Sample::count>("count"),
    defaulted<&Sample::tags>("tags", Emit::omit_when_empty),
};
inline constexpr Shape<Sample> kSample{"struct Sample", kSampleFields};
inline bool read_json(Reader& r, Value& v, Sample& s) { return read_record(r, v, s, kSample); }
inline void write_json(Writer& w, const Sample& s) { write_record(w, s, kSample); }

struct Circle {
  std::uint32_t radius = 0;
  Color color = Color::red;
};
inline constexpr Field<Circle> kCircleFields[] = {
    required<&Circle::radius>("radius"),
    defaulted<&Circle::color>("color"),
};
// This quoted description is what error messages name, as in invalid length 0, expected struct
// variant Figure::Circle with 2 elements.
inline constexpr Shape<Circle> kCircle{"struct variant Figure::Circle", kCircleFields};

struct Square {
  std::uint32_t side = 0;
  std::optional<std::string> label;
};
// `label` is dropped from output when unset, and leavable() lets the array form end before it, so
// `["square",3]` reads with no label.
inline constexpr Field<Square> kSquareFields[] = {
    required<&Square::side>("side"),
    optional<&Square::label>("label", Emit::omit_when_unset).leavable(),
};
inline constexpr Shape<Square> kSquare{"struct variant Figure::Square", kSquareFields};

struct Blank {};
// Blank has no fields, so its object form needs only the tag and skips any other key.
inline constexpr Shape<Blank> kBlank{"struct variant Figure::Blank", {}};

using Figure = std::variant<Circle, Square, Blank>;
// Case order fixes the variant index a buffered value may use as its tag: 1 picks square, and 3 is
// refused as outside 0 <= i < 3. kFigureNames lists the same names in the same order for the
// unknown-variant message.
inline constexpr Case<Figure> kFigureCases[] = {
    variant_case<Figure, Circle, kCircle>("circle"),
    variant_case<Figure, Square, kSquare>("square"),
    variant_case<Figure, Blank, kBlank>("blank"),
};
inline constexpr std::string_view kFigureNames[] = {"circle", "square", "blank"};
// `type` is the tag key; it may appear anywhere when reading and is written first.
inline constexpr TaggedShape<Figure> kFigure{"internally tagged enum Figure", "type", kFigureCases, kFigureNames};

// Figure is a std::variant of types of this namespace, so lookup finds these.
// They must be declared before a table that holds a Figure field.
inline bool read_json(Reader& r, Value& v, Figure& f) { return read_tagged(r, v, f, kFigure); }
inline void write_json(Writer& w, const Figure& f) { write_tagged(w, f, kFigure); }

struct Holder {
  Figure figure;
  std::vector<Figure> items;
  std::map<std::string, std::string> env;
};
// `items` is written even when empty, as "items":[], while `env` is dropped when empty; repeated
// keys in `env` keep the last value.
inline constexpr Field<Holder> kHolderFields[] = {
    required<&Holder::figure>("figure"),
    defaulted<&Holder::items>("items"),
    defaulted<&Holder::env>("env", Emit::omit_when_empty),
};
inline constexpr Shape<Holder> kHolder{"struct Holder", kHolderFields};

}  // namespace jov::json::testing

namespace jov::json::testing {
inline bool read_json(Reader& r, Value& v, Holder& h) { return read_record(r, v, h, kHolder); }
inline void write_json(Writer& w, const Holder& h) { write_record(w, h, kHolder); }

// A record sent more than received: `size` and `note` are write-only, and
// `stamp` is flattened into it.
struct Stamp {
  std::string id;
  std::uint32_t hits = 0;
};
inline constexpr Field<Stamp> kStampFields[] = {
    required<&Stamp::id>("id"),
    required<&Stamp::hits>("hits"),
};
inline constexpr Shape<Stamp> kStamp{"struct Stamp", kStampFields};
// Writes Stamp's members with no enclosing braces, so Report's flattened `stamp` puts `id` and
// `hits` straight into Report's object. Stamp has no reader, and the read tests show both members
// staying at their defaults.
inline void write_json_fields(Writer& w, const Stamp& s) { write_fields(w, s, kStamp); }

struct Report {
  std::string name;
  std::uint32_t size = 0;
  Stamp stamp;
  std::optional<std::string> note;
  std::uint32_t count = 3;
};
// Reading takes only `name` and `count`. The write-only fields and the flattened `stamp` take no
// element of the array form, which therefore has two elements.
inline constexpr Field<Report> kReportFields[] = {
    required<&Report::name>("name"),    written<&Report::size>("size"),
    flattened<&Report::stamp>(),        written<&Report::note>("note", Emit::omit_when_unset),
    defaulted<&Report::count>("count"),
};
inline constexpr Shape<Report> kReport{"struct Report", kReportFields};
inline bool read_json(Reader& r, Value& v, Report& x) { return read_record(r, v, x, kReport); }
inline void write_json(Writer& w, const Report& x) { write_record(w, x, kReport); }

// "ok:<the value written back>" or "err:<path: message>".
template <class T>
std::string outcome(std::string_view text, Mode mode) {
  // Reads with the given mode and, on success, writes the value back, so a test sees what was kept
  // after defaults and skipped keys. On failure the error text carries its path prefix.
  auto v = from_text<T>(text, mode);
  if (!v) return "err:" + v.error().to_string();
  return "ok:" + to_text(*v);
}
}  // namespace jov::json::testing
