/*
 * Maps each configuration enum to its lowercase name and back through small constant tables, each
 * searched linearly. Names, parsing and the name lists all come from the same tables, so a
 * vocabulary's order is its table's order, not the enum's. For DataKind, "int16" comes before
 * "uint16" even though Uint16 is the zero value.
 */
#include "core/kinds.h"

#include <iterator>

namespace velmora {
namespace {

template <class E>
struct KindName {
  E value;
  const char* name;
};

// In the order of the vocabularies; each table holds every value of its enum once.
constexpr KindName<RegKind> kRegKinds[] = {
    {RegKind::Holding, "holding"}, {RegKind::Input, "input"}, {RegKind::Coil, "coil"}, {RegKind::Discrete, "discrete"}};
constexpr KindName<DataKind> kDataKinds[] = {
    {DataKind::Int16, "int16"},     {DataKind::Uint16, "uint16"},   {DataKind::Int32, "int32"},
    {DataKind::Uint32, "uint32"},   {DataKind::Float32, "float32"}, {DataKind::String, "string"}};
constexpr KindName<ConnKind> kConnKinds[] = {
    {ConnKind::Tcp, "tcp"}, {ConnKind::TcpNative, "tcpnative"}, {ConnKind::Serial, "serial"}};
constexpr KindName<AccessKind> kAccessKinds[] = {{AccessKind::R, "r"}, {AccessKind::RW, "rw"}};

// These are fixed row counts; a new enum value needs both a table row and a new count here.
static_assert(std::size(kRegKinds) == 4 && std::size(kDataKinds) == 6 && std::size(kConnKinds) == 3 &&
              std::size(kAccessKinds) == 2);

template <class E, size_t N>
const char* nameIn(const KindName<E> (&table)[N], E value) {
  for (const auto& row : table) {
    if (row.value == value) return row.name;
  }
  // An unknown value gives the empty text rather than a null pointer.
  return "";
}

template <class E, size_t N>
std::optional<E> parseIn(const KindName<E> (&table)[N], std::string_view name) {
  // The empty name is the zero value: "" parses to Holding, Uint16 or R.
  if (name.empty()) return E{};
  for (const auto& row : table) {
    // The match is exact and case-sensitive, so "Holding" is unknown.
    if (row.name == name) return row.value;
  }
  return std::nullopt;
}

template <class E, size_t N>
std::vector<std::string> namesIn(const KindName<E> (&table)[N]) {
  std::vector<std::string> names;
  for (const auto& row : table) names.emplace_back(row.name);
  return names;
}

template <class E, size_t N>
std::string listIn(const KindName<E> (&table)[N]) {
  std::string list;
  // Puts ", " only between names, giving "r, rw".
  for (const auto& row : table) list += (list.empty() ? "" : ", ") + std::string(row.name);
  return list;
}

template <class E>
bool assign(std::optional<E> parsed, E& out) {
  // On an unknown name, out keeps its earlier value.
  if (!parsed) return false;
  out = *parsed;
  return true;
}

}  // namespace

const char* Name(RegKind k) { return nameIn(kRegKinds, k); }
const char* Name(DataKind k) { return nameIn(kDataKinds, k); }
const char* Name(ConnKind k) { return nameIn(kConnKinds, k); }
const char* Name(AccessKind k) { return nameIn(kAccessKinds, k); }

std::optional<RegKind> ParseRegKind(std::string_view name) { return parseIn(kRegKinds, name); }
std::optional<DataKind> ParseDataKind(std::string_view name) { return parseIn(kDataKinds, name); }
std::optional<AccessKind> ParseAccessKind(std::string_view name) { return parseIn(kAccessKinds, name); }
// Any unknown text falls back to Tcp; "Serial" also gives Tcp.
ConnKind ParseConnKind(std::string_view name) { return parseIn(kConnKinds, name).value_or(ConnKind::Tcp); }

bool Parse(std::string_view name, RegKind& out) { return assign(ParseRegKind(name), out); }
bool Parse(std::string_view name, DataKind& out) { return assign(ParseDataKind(name), out); }
bool Parse(std::string_view name, AccessKind& out) { return assign(ParseAccessKind(name), out); }
bool Parse(std::string_view name, ConnKind& out) {
  // This overload always returns true, because ParseConnKind has no unknown name.
  out = ParseConnKind(name);
  return true;
}

// The unnamed argument only selects the overload.
std::vector<std::string> Names(RegKind) { return namesIn(kRegKinds); }
std::vector<std::string> Names(DataKind) { return namesIn(kDataKinds); }
std::vector<std::string> Names(AccessKind) { return namesIn(kAccessKinds); }
std::string NameList(RegKind) { return listIn(kRegKinds); }
std::string NameList(DataKind) { return listIn(kDataKinds); }
std::string NameList(AccessKind) { return listIn(kAccessKinds); }
std::string NameList(ConnKind) { return listIn(kConnKinds); }

}  // namespace velmora
