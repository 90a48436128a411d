// TazuArrow: how a native value is represented in Arrow.
//
// For each supported native type T, TazuArrow<T> answers
//   arrow_data_type()          the Arrow data type that represents T;
//   build_singleton(T)         a one-element array holding the value (never null);
//   read(array, row)           the value at `row` of a type-erased array, copied out.
//
// Reading is strict about the array's concrete kind, with exactly three
// tolerances: Float32 read as double, Int32 read as int64_t, and a dictionary
// with Int16 or Int32 keys over Utf8 values read as text. A wrong kind is a
// "TypeError" with the fixed message of each implementation. read() ignores
// validity bitmaps (a null cell answers what is stored under it): callers
// that accept nulls test validity first.
//
// A row at or beyond the array's length, a dictionary key outside the
// dictionary, or offsets outside their buffers break the caller's contract;
// read() never touches memory outside the array and answers the same error
// the dispatch layer reports for a failing handler ("RuntimeError",
// "handler panicked").
//
// Record types compose these field by field, e.g.
//   TazuArrow<std::string>::read(*struct_array.field(0), row)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arrow/array.h"
#include "arrow/type.h"
#include "tazu_rpc/errors.h"

namespace tazu_rpc::arrow_type {

// A binary value: an owned sequence of bytes of any length.
using Bytes = std::vector<uint8_t>;

// The error a broken read contract answers (see above).
RpcError ContractViolation();

template <typename T>
struct TazuArrow;  // Defined only for the supported native types below.

template <>
struct TazuArrow<double> {
  static arrow::DataTypePtr arrow_data_type();  // Float64
  static Result<arrow::ArrayPtr> build_singleton(double value);
  // Float64, or Float32 widened; else "expected Float64/Float32 array".
  static Result<double> read(const arrow::Array& array, uint64_t row);
};

template <>
struct TazuArrow<bool> {
  static arrow::DataTypePtr arrow_data_type();  // Boolean
  static Result<arrow::ArrayPtr> build_singleton(bool value);
  // Boolean; else "expected Boolean array".
  static Result<bool> read(const arrow::Array& array, uint64_t row);
};

template <>
struct TazuArrow<int64_t> {
  static arrow::DataTypePtr arrow_data_type();  // Int64
  static Result<arrow::ArrayPtr> build_singleton(int64_t value);
  // Int64, or Int32 sign-extended; else "expected Int64/Int32 array".
  static Result<int64_t> read(const arrow::Array& array, uint64_t row);
};

template <>
struct TazuArrow<Bytes> {
  static arrow::DataTypePtr arrow_data_type();  // Binary (32-bit offsets)
  static Result<arrow::ArrayPtr> build_singleton(Bytes value);
  // Binary with 32-bit offsets only; else "expected Binary array".
  static Result<Bytes> read(const arrow::Array& array, uint64_t row);
};

template <>
struct TazuArrow<std::string> {
  static arrow::DataTypePtr arrow_data_type();  // Utf8 (32-bit offsets)
  static Result<arrow::ArrayPtr> build_singleton(std::string value);
  // Utf8; Dictionary<Int16, Utf8>; Dictionary<Int32, Utf8>. A dictionary
  // with those keys but other values: "expected Utf8 (dict values) array";
  // anything else: "expected Utf8 (or DictionaryArray<Int16|Int32, Utf8>) array".
  static Result<std::string> read(const arrow::Array& array, uint64_t row);
};

template <>
struct TazuArrow<std::vector<std::string>> {
  // List of a nullable Utf8 field named "item", no field metadata.
  static arrow::DataTypePtr arrow_data_type();
  // A List array of that type with one element.
  static Result<arrow::ArrayPtr> build_singleton(std::vector<std::string> value);
  // List with 32-bit offsets (else "expected List array") whose child values
  // are read as text; the first element that fails ends the read with its
  // error. The child field's name and nullability are not checked.
  static Result<std::vector<std::string>> read(const arrow::Array& array, uint64_t row);
};

}  // namespace tazu_rpc::arrow_type

namespace tazu_rpc {
using arrow_type::Bytes;
using arrow_type::TazuArrow;
}  // namespace tazu_rpc
