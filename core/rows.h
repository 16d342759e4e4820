// Records to and from table rows, for the two stores (core/store, library/librarystore): the
// column lists of their statements, binding a record's values and reading a row back with
// every value checked, all from the field tables of core/fields.h. Internal to the stores.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"
#include "core/fields.h"
#include "core/sqlite.h"
#include "core/text.h"

namespace velmora::core {

// Reads one row's columns in order, each checked, and keeps the first problem; the caller
// turns the row into a record only when status() is fine.
class RowReader {
 public:
  enum class Check {
    // A NULL or a value of another kind than the field's fails the row, with a text naming the
    // table, id and column (the configuration database: typed NOT NULL columns, where a row
    // read as zeros would be a quiet loss of configuration).
    Types,
    // Only a NULL fails; other values convert as SQLite converts them (the template library,
    // whose columns may be NULL when another tool wrote the row).
    NullsOnly,
  };

  // owner names the row where its id column does not ("шаблона t"); without it the row is
  // named by the id in column 0, when there is one.
  RowReader(const sqlite::Statement& s, const char* table, Check check = Check::Types,
            std::string_view owner = {})
      : s_(s), table_(table), check_(check), owner_(owner) {}

  int64_t Int();
  double Real();
  std::string Text();

  void Read(std::string& v) { v = Text(); }
  void Read(int64_t& v) { v = Int(); }
  void Read(int32_t& v) { v = static_cast<int32_t>(Int()); }
  void Read(uint16_t& v) { v = static_cast<uint16_t>(Int() & 0xFFFF); }  // the low 16 bits, as stored
  void Read(double& v) { v = Real(); }
  void Read(bool& v) { v = Int() != 0; }
  void Read(std::optional<bool>& v) { v = Int() != 0; }
  // An option list that does not parse fails the row: handed out without its options, the
  // parameter would reach lists, devices and backups without them.
  void Read(std::optional<std::vector<EnumOpt>>& v);
  // A name outside its vocabulary fails the row like a value of the wrong kind; the empty text
  // is the default.
  template <class E>
    requires std::is_enum_v<E>
  void Read(E& v) {
    int column = col_;
    std::string text = Text();
    if (!error_ && !Parse(text, v)) fail(column, "неизвестное значение " + Quote(text));
  }

  Status status() const {
    if (error_) return std::unexpected(*error_);
    return {};
  }

 private:
  bool take(int type, int alsoType, const char* want, const char* goType);
  void fail(int column, const std::string& problem);

  const sqlite::Statement& s_;
  const char* table_;
  Check check_;
  std::string_view owner_;
  int col_ = 0;
  std::optional<Error> error_;
};

// The value kinds a column holds; a nested parameter list has none.
template <class T>
inline constexpr bool kColumnValue =
    !std::is_same_v<T, std::vector<Parameter>> && !std::is_same_v<T, std::optional<std::vector<Parameter>>>;

inline bool Stored(const Field& f, unsigned skip) { return f.column != nullptr && (f.use & skip) == 0; }

// The columns of the record's stored fields without any of the skip bits, in table order,
// each quoted: "\"a\", \"b\"" (a column may be named like a keyword: offset).
template <class R>
std::string ColumnList(unsigned skip, const char* suffix = "") {
  std::string out;
  Fields(R{}, [&](const Field& f, const auto&) {
    if (!Stored(f, skip)) return;
    if (!out.empty()) out += ", ";
    out += std::string("\"") + f.column + "\"" + suffix;
  });
  return out;
}

// "?,?,?" for the same columns.
template <class R>
std::string Placeholders(unsigned skip) {
  std::string out;
  Fields(R{}, [&](const Field& f, const auto&) {
    if (Stored(f, skip)) out += out.empty() ? "?" : ",?";
  });
  return out;
}

void BindValue(sqlite::Statement& s, int index, const std::string& v);
void BindValue(sqlite::Statement& s, int index, int64_t v);
void BindValue(sqlite::Statement& s, int index, int32_t v);
void BindValue(sqlite::Statement& s, int index, uint16_t v);
void BindValue(sqlite::Statement& s, int index, double v);
void BindValue(sqlite::Statement& s, int index, bool v);
void BindValue(sqlite::Statement& s, int index, const std::optional<bool>& v);  // absent = on
void BindValue(sqlite::Statement& s, int index, const std::optional<std::vector<EnumOpt>>& v);
template <class E>
  requires std::is_enum_v<E>
void BindValue(sqlite::Statement& s, int index, E v) {
  s.Bind(index, Name(v));
}

// Binds the same columns' values from index first on; returns the next free index.
template <class R>
int BindFields(sqlite::Statement& s, const R& record, unsigned skip, int first = 1) {
  int index = first;
  Fields(record, [&](const Field& f, const auto& v) {
    if constexpr (kColumnValue<std::decay_t<decltype(v)>>) {
      if (Stored(f, skip)) BindValue(s, index++, v);
    }
  });
  return index;
}

// Reads the same columns, in order, into the record.
template <class R>
void ReadFields(RowReader& r, R& record, unsigned skip) {
  Fields(record, [&](const Field& f, auto& v) {
    if constexpr (kColumnValue<std::decay_t<decltype(v)>>) {
      if (Stored(f, skip)) r.Read(v);
    }
  });
}

}  // namespace velmora::core
