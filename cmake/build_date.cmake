# Writes the header that gives the banners their build date, in the layout
# "Mmm dd yyyy" with the day padded by a blank ("Jan  1 2003"). The date is
# the day of the build in UTC, or that of SOURCE_DATE_EPOCH when it is set,
# so that a reproducible build gives the same bytes on any day. The header
# is rewritten only when its text changes, so help.cpp is compiled again
# once a day at most.
#
# Usage: cmake -DOUTPUT=FILE -P build_date.cmake
cmake_minimum_required(VERSION 3.20)
if(NOT OUTPUT)
  message(FATAL_ERROR "build_date.cmake: OUTPUT is not set")
endif()

# string(TIMESTAMP) takes SOURCE_DATE_EPOCH from the environment by itself.
string(TIMESTAMP month_number "%m" UTC)
string(TIMESTAMP day "%d" UTC)
string(TIMESTAMP year "%Y" UTC)

# Month names spelt out here: strftime's %b would follow the host's locale.
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
math(EXPR month_index "${month_number} - 1")
list(GET months ${month_index} month)
string(REGEX REPLACE "^0" " " day "${day}")

set(QLS_BUILD_DATE "${month} ${day} ${year}")
file(CONFIGURE OUTPUT "${OUTPUT}"
  CONTENT "// Made by cmake/build_date.cmake at build time; not kept in the tree.\n#pragma once\n#define QLS_BUILD_DATE \"@QLS_BUILD_DATE@\"\n"
  @ONLY)
