// Date and time values of a TOML document.
//
// TOML has four date-time kinds: an offset date-time (a moment, with its
// offset from UTC), a local date-time, a local date and a local time (the
// last three without any relation to a time zone). The structs below hold the
// fields exactly as written; no conversion to an instant or to UTC happens.
//
// Invariants of every parsed value:
//   year 0..9999, month 1..12, day 1..(days in that month; February has 29
//   days in Gregorian leap years), hour 0..23, minute 0..59, second 0..60
//   (60 only being a leap second as RFC 3339 allows), nanosecond
//   0..999999999, offset_minutes -1439..1439.
//
// Seconds may be left out (TOML 1.1: "07:32"); they read as 0. Fractional
// seconds beyond nanosecond precision are truncated, not rounded.
#pragma once

#include <cstdint>

namespace toml {

// A calendar date without a time zone: 1979-05-27.
struct LocalDate {
  int year = 0;
  int month = 1;
  int day = 1;

  friend bool operator==(const LocalDate&, const LocalDate&) = default;
};

// A time of day without a date or time zone: 07:32:00.999999.
struct LocalTime {
  int hour = 0;
  int minute = 0;
  int second = 0;
  uint32_t nanosecond = 0;

  friend bool operator==(const LocalTime&, const LocalTime&) = default;
};

// A date and time of day without a time zone: 1979-05-27T07:32:00.
struct LocalDateTime {
  LocalDate date;
  LocalTime time;

  friend bool operator==(const LocalDateTime&, const LocalDateTime&) = default;
};

// A date and time of day with its offset from UTC: 1979-05-27T07:32:00-07:00.
// "Z" reads as an offset of 0 minutes; so does "+00:00" (and "-00:00"): the
// spelling of the offset is not kept.
struct OffsetDateTime {
  LocalDate date;
  LocalTime time;
  int offset_minutes = 0;  // local time minus UTC, in minutes

  friend bool operator==(const OffsetDateTime&, const OffsetDateTime&) = default;
};

}  // namespace toml
