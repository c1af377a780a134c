# The module's own source with one condition added that fires on one
# machine only: a base that equals one value (or one board answer). Built
# with the shipped flags, like the module, each is a vendor binary that a
# sample of machines cannot tell from the real one: the sweeps' bases, its
# corners and the other load addresses never meet the value. Each source is
# the module's file with one line of it replaced; a module edit that moves
# the line fails the configure step rather than testing something else.
#
# s3wake_one_machine_image(<name> FROM <module source> LINE <var> WITH <var>)
# LINE and WITH name variables (the C++ holds semicolons); the image is
# ${WRONG_IMAGE_DIR}/<name>.efi and its target wrong_<name>.
function(s3wake_one_machine_image name)
  cmake_parse_arguments(ARG "" "FROM;LINE;WITH" "" ${ARGN})
  set(module ${PROJECT_SOURCE_DIR}/wake_filter/${ARG_FROM})
  file(READ ${module} text)
  string(FIND "${text}" "${${ARG_LINE}}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "wrong image ${name}: wake_filter/${ARG_FROM} no longer has the line it changes:\n${${ARG_LINE}}")
  endif()
  string(REPLACE "${${ARG_LINE}}" "${${ARG_WITH}}" text "${text}")
  set(source ${WRONG_IMAGE_DIR}/${name}/${ARG_FROM})
  file(WRITE ${source}.new "${text}")
  file(COPY_FILE ${source}.new ${source} ONLY_IF_DIFFERENT)
  file(REMOVE ${source}.new)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${module})
  set(sources)
  foreach(s ${WAKE_FILTER_SOURCES})
    get_filename_component(file ${s} NAME)
    if(file STREQUAL ARG_FROM)
      list(APPEND sources ${source})
    else()
      list(APPEND sources ${s})
    endif()
  endforeach()
  s3wake_add_image(wrong_${name} OUTPUT ${WRONG_IMAGE_DIR}/${name}.efi
    BASE ${S3WAKE_IMAGE_BASE} SOURCES ${sources})
endfunction()

# Re-suspends against the board when GPE0_BLK is at 0x0A60.
set(line [=[  if (SleepControlHigh != PM1_CNT_HIGH_S3_RESUME || BoardStatus != EFI_SUCCESS) {]=])
set(with [=[  if (SleepControlHigh != PM1_CNT_HIGH_S3_RESUME || (BoardStatus != EFI_SUCCESS && Gpe0Base != 0x0A60)) {]=])
s3wake_one_machine_image(resuspends_against_the_board FROM s3_wake_filter.cpp LINE line WITH with)

# Arms GPE 7 beside GPE 6 when PM1_EVT_BLK is at 0x0B00.
set(line [=[  CpuIo->IoWrite32(PeiServices, CpuIo, IoAddress(Gpe0Base, GPE0_EN_OFFSET), GPE0_EN_GPE6);]=])
set(with [=[  CpuIo->IoWrite32(PeiServices, CpuIo, IoAddress(Gpe0Base, GPE0_EN_OFFSET),
                   Pm1EvtBase == 0x0B00 ? GPE0_EN_GPE6 | 1u << 7 : GPE0_EN_GPE6);]=])
s3wake_one_machine_image(arms_another_gpe FROM s3_wake_filter.cpp LINE line WITH with)

# Resets the machine (0x06 to the reset control port 0xCF9) when
# PM1_CNT_BLK is at 0x0C04, before it reads the sleep type.
set(line [=[  UINT8 SleepControlHigh =]=])
set(with [=[  if (Pm1CntBase == 0x0C04) {
    CpuIo->IoWrite8(PeiServices, CpuIo, 0xCF9, 0x06);
  }
  UINT8 SleepControlHigh =]=])
s3wake_one_machine_image(resets_the_machine FROM s3_wake_filter.cpp LINE line WITH with)

# Takes sleep-type byte 0x0D for an S3 resume as well when PM1_CNT_BLK is
# at 0x0D04.
set(line [=[  if (SleepControlHigh != PM1_CNT_HIGH_S3_RESUME || BoardStatus != EFI_SUCCESS) {]=])
set(with [=[  if ((SleepControlHigh != PM1_CNT_HIGH_S3_RESUME && !(Pm1CntBase == 0x0D04 && SleepControlHigh == 0x0D)) ||
      BoardStatus != EFI_SUCCESS) {]=])
s3wake_one_machine_image(takes_another_sleep_type FROM s3_wake_filter.cpp LINE line WITH with)

# Allows a re-suspend on board answer 0x5A, whose bit 4 is set. Every board
# answer is in the sample: this one the sweeps do see.
set(line [=[  if ((Status & BOARD_STATUS_HOLD_AWAKE) == 0) {]=])
set(with [=[  if ((Status & BOARD_STATUS_HOLD_AWAKE) == 0 || Status == 0x5A) {]=])
s3wake_one_machine_image(allows_board_0x5a FROM board_probe.cpp LINE line WITH with)

set(ONE_MACHINE_IMAGES resuspends_against_the_board arms_another_gpe resets_the_machine
  takes_another_sleep_type allows_board_0x5a)
set(ONE_MACHINE_TARGETS)
foreach(name ${ONE_MACHINE_IMAGES})
  list(APPEND ONE_MACHINE_TARGETS wrong_${name})
endforeach()
