# The rooms (the top-level folders that hold sources) stand in layers, and a
# room includes only what it needs from the layers below its own: never a
# room of its own layer or one above. Every `#include "room/..."` of the
# sources outside tests/ is held to the table below.
#   cmake -DSOURCE_DIR=<checkout> -P include_layers.cmake
#       fails naming each file, line and arrow that runs up, sideways or
#       is not in the allow-list;
#   cmake -DSOURCE_DIR=<checkout> -DMODE=graph -P include_layers.cmake
#       prints every room -> room arrow with its number of includes, and
#       which of them run up or sideways, for any checkout, this table or not.

# Bottom up.
set(layers
  # The module's PI declarations; what every tool library shares.
  "platform support"
  # The PE reader, the module, the chipset model.
  "pe wake_filter chipset_model"
  # The module run: under emulation, across the machine sweep, on the host
  # fake; and the firmware-volume library.
  "emulator sweep host_fake firmware_volume"
  # The proof over every input, an image set to run where it lands (its
  # proof under emulation), and the model's things in JSON and back.
  "prover placement model_json"
  # check: the file rules, the run under emulation, the proof.
  "image_check"
  # The verbs' logic: machines, dispatch, diff, recordings; ffs and insert
  # (checking what they take, placing between planning and applying).
  "simulator packaging"
  # The bus trace read against the simulator's dispatch.
  "bus_trace"
  # Every report worded: table, JSON, waveform.
  "report_printer"
  # The tests' shared harness (backends, sweep, model against Unicorn),
  # which the fuzzers and benchmarks run too.
  "tests"
  # What parses, calls and prints; the fuzzers and benchmarks.
  "cli fuzz benchmarks")

# Which rooms each room includes, besides itself.
set(allowed
  "platform:"
  "support:"
  "pe: support"
  "wake_filter: platform"
  "chipset_model: support"
  "emulator: platform support pe chipset_model"
  "sweep: chipset_model"
  "host_fake: platform wake_filter chipset_model"
  "firmware_volume: platform support pe"
  "prover: support chipset_model emulator sweep"
  "placement: support pe chipset_model emulator sweep"
  "model_json: support chipset_model sweep"
  "image_check: support pe wake_filter chipset_model emulator sweep firmware_volume prover"
  "simulator: support chipset_model emulator sweep prover model_json image_check"
  "packaging: support pe wake_filter firmware_volume placement image_check"
  "bus_trace: support chipset_model emulator simulator"
  "report_printer: support pe wake_filter chipset_model sweep firmware_volume prover placement model_json image_check simulator packaging bus_trace"
  "tests:"
  "cli: support chipset_model emulator sweep firmware_volume prover image_check simulator report_printer"
  "fuzz: pe chipset_model emulator sweep host_fake firmware_volume prover image_check simulator packaging report_printer tests"
  "benchmarks: pe emulator sweep prover report_printer tests")

cmake_minimum_required(VERSION 3.23)

if(NOT DEFINED MODE)
  set(MODE check)
endif()

# Each room's layer, from the table.
set(rooms)
set(level 0)
foreach(layer ${layers})
  string(REPLACE " " ";" members "${layer}")
  foreach(room ${members})
    set(layer_of_${room} ${level})
    list(APPEND rooms ${room})
  endforeach()
  math(EXPR level "${level} + 1")
endforeach()

set(problems)
foreach(entry ${allowed})
  string(REGEX MATCH "^([a-z_0-9]+):(.*)$" matched "${entry}")
  set(from ${CMAKE_MATCH_1})
  string(STRIP "${CMAKE_MATCH_2}" targets)
  string(REPLACE " " ";" targets "${targets}")
  set(allowed_${from} ${targets})
  set(listed_${from} TRUE)
  if(NOT DEFINED layer_of_${from})
    list(APPEND problems "the allow-list names ${from}, which is in no layer")
    continue()
  endif()
  # The allow-list itself keeps to the layers.
  foreach(to ${targets})
    if(NOT DEFINED layer_of_${to})
      list(APPEND problems "the allow-list lets ${from} include ${to}, which is in no layer")
    elseif(NOT layer_of_${to} LESS layer_of_${from})
      list(APPEND problems "the allow-list lets ${from} include ${to}, which is not in a layer below it")
    endif()
  endforeach()
endforeach()

# The rooms of the checkout: top-level folders with sources, tests/ aside
# (tests may include any room).
file(GLOB top RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
list(SORT top)
set(found_rooms)
set(sources)
foreach(entry ${top})
  if(entry MATCHES "^(build|tests|\\..*)$" OR NOT IS_DIRECTORY ${SOURCE_DIR}/${entry})
    continue()
  endif()
  file(GLOB_RECURSE found ${SOURCE_DIR}/${entry}/*.cpp ${SOURCE_DIR}/${entry}/*.cc ${SOURCE_DIR}/${entry}/*.c
       ${SOURCE_DIR}/${entry}/*.h)
  if(NOT found)
    continue()
  endif()
  list(APPEND found_rooms ${entry})
  list(APPEND sources ${found})
  if(MODE STREQUAL "check" AND NOT DEFINED layer_of_${entry})
    list(APPEND problems "${entry}/ holds sources but is in no layer")
  elseif(MODE STREQUAL "check" AND NOT listed_${entry})
    list(APPEND problems "${entry}/ has no line in the allow-list")
  endif()
endforeach()
# Any top-level folder is a room an include can name.
set(known_rooms ${found_rooms} tests)

set(arrows)
foreach(source ${sources})
  file(RELATIVE_PATH name ${SOURCE_DIR} ${source})
  string(REGEX MATCH "^[^/]+" from "${name}")
  file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[a-z_0-9]+/")
  if(NOT includes)
    continue()
  endif()
  file(READ ${source} text)
  foreach(line ${includes})
    string(REGEX MATCH "\"([a-z_0-9]+)/" matched "${line}")
    set(to ${CMAKE_MATCH_1})
    if(to STREQUAL from OR NOT to IN_LIST known_rooms)
      continue()
    endif()
    if(NOT DEFINED count_${from}_to_${to})
      set(count_${from}_to_${to} 0)
      list(APPEND arrows "${from}>${to}")
    endif()
    math(EXPR count_${from}_to_${to} "${count_${from}_to_${to}} + 1")
    if(NOT MODE STREQUAL "check")
      continue()
    endif()
    set(why "")
    if(NOT DEFINED layer_of_${from} OR NOT DEFINED layer_of_${to})
      continue()  # said once above, for the room
    elseif(layer_of_${to} GREATER layer_of_${from})
      set(why "runs up a layer")
    elseif(layer_of_${to} EQUAL layer_of_${from})
      set(why "runs sideways in a layer")
    elseif(NOT to IN_LIST allowed_${from})
      set(why "is not in the allow-list")
    endif()
    if(why)
      # The line number: the newlines before the include's first place.
      string(FIND "${text}" "${line}" at)
      string(SUBSTRING "${text}" 0 ${at} before)
      string(REGEX MATCHALL "\n" newlines "${before}")
      list(LENGTH newlines number)
      math(EXPR number "${number} + 1")
      string(STRIP "${line}" shown)
      list(APPEND problems "${name}:${number}: ${from} -> ${to} ${why}: ${shown}")
    endif()
  endforeach()
endforeach()

if(MODE STREQUAL "graph")
  list(SORT arrows)
  list(LENGTH found_rooms room_count)
  list(LENGTH arrows arrow_count)
  set(up 0)
  set(out "rooms ${room_count}, arrows ${arrow_count}\n")
  foreach(arrow ${arrows})
    string(REPLACE ">" ";" ends "${arrow}")
    list(GET ends 0 from)
    list(GET ends 1 to)
    set(note "")
    if(DEFINED layer_of_${from} AND DEFINED layer_of_${to})
      if(layer_of_${to} GREATER layer_of_${from})
        set(note "  (runs up a layer)")
        math(EXPR up "${up} + 1")
      elseif(layer_of_${to} EQUAL layer_of_${from})
        set(note "  (runs sideways in a layer)")
        math(EXPR up "${up} + 1")
      endif()
    endif()
    string(APPEND out "${from} -> ${to} ${count_${from}_to_${to}}${note}\n")
  endforeach()
  string(APPEND out "arrows up or sideways: ${up}\n")
  # To stdout, whole, for a reader to keep or compare.
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo_append "${out}")
  return()
endif()

# An allowance no include uses any more is told, not failed: the table is
# trimmed by whoever removes the last such include.
foreach(room ${rooms})
  foreach(to ${allowed_${room}})
    if(NOT DEFINED count_${room}_to_${to})
      message(STATUS "the allow-list lets ${room} include ${to}, which nothing there does")
    endif()
  endforeach()
endforeach()

list(LENGTH sources count)
list(LENGTH arrows arrow_count)
if(problems)
  list(JOIN problems "\n  " shown)
  message(FATAL_ERROR "Includes out of their layers:\n  ${shown}")
endif()
message(STATUS "${count} sources, ${arrow_count} arrows between rooms, each down a layer and allowed")
