# Builds IA-32 PE32 PEIM images: the rules of the shipping image, kept in one
# place so that every image built here (the module with either toolchain, and
# the deliberately faulty images the harness must catch) comes from the same
# flags.

find_program(S3WAKE_CLANG NAMES clang++-14 clang++ REQUIRED)
find_program(S3WAKE_LLD_LINK NAMES lld-link-14 lld-link REQUIRED)
find_program(S3WAKE_MINGW_GXX NAMES i686-w64-mingw32-g++-win32 i686-w64-mingw32-g++ REQUIRED)

# ---- clang + lld-link: the shipped build -------------------------------------
set(S3WAKE_CLANG_CFLAGS
  --target=i686-pc-windows-msvc  # IA-32, COFF objects for a PE32 link
  -std=c++17
  -ffreestanding -nostdinc       # no runtime library, no library headers
  -fno-builtin                   # no calls to memset/memcpy behind our back
  -fno-exceptions -fno-rtti
  -fno-asynchronous-unwind-tables -fno-unwind-tables  # no .xdata/.pdata
  -fno-stack-protector           # no cookie: it lives in writable data
  -fno-jump-tables               # a switch table would be data reached by absolute address
  -mno-stack-arg-probe           # no __chkstk call for the frame
  -mno-mmx -mno-sse -msoft-float # integer code only
  -ffunction-sections
  -Wall -Wextra -Wconversion -Werror)

# -Oz with LTO: the board probe is inlined into the entry, so PeiServices and
# CpuIo stay in callee-saved registers across all the CPU I/O calls, and the
# six PM I/O reads stay one loop.
set(S3WAKE_CLANG_SHIPPED_OPT -Oz -flto)

set(S3WAKE_LLD_FLAGS
  /nologo /nodefaultlib               # nothing but our own objects
  /machine:x86
  /driver                             # a PEIM is a driver; lets /align go below a page
  /entry:S3WakeFilterEntry
  /subsystem:EFI_BOOT_SERVICE_DRIVER  # subsystem 11
  # Not /fixed: the code holds no absolute address, so the link writes no
  # base relocation and no .reloc section, and the header does not claim
  # RELOCS_STRIPPED. A volume build (the PI reference kit's GenFv) then bases
  # the image where its PE32 data lands, applying nothing; a fixed image it
  # leaves at its link base. `check` holds the code to running the same at
  # other load addresses.
  /fixed:no /dynamicbase:no
  /nxcompat:no /tsaware:no            # Windows loader flags mean nothing in PEI
  /safeseh:no                         # no SEH table, so no load-config data
  /align:32 /filealign:32             # small image: the section follows the headers closely
  /opt:ref /opt:icf
  /timestamp:0)                       # reproducible: no link time, and (unlike /Brepro) no debug directory

# ---- MinGW-w64 g++ + GNU ld: the second toolchain ------------------------------
set(S3WAKE_MINGW_CFLAGS
  -std=c++17
  -ffreestanding -fno-builtin -fno-exceptions -fno-rtti
  -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-stack-protector -fno-jump-tables
  -mno-mmx -mno-sse -msoft-float
  -ffunction-sections
  -fno-ident                     # the default puts a compiler ident string in .rdata
  -mno-stack-arg-probe           # the target probes big frames by default, and with the
  -mno-accumulate-outgoing-args  #   probes comes mov-based argument passing: push instead
  -mpreferred-stack-boundary=2   # IA-32 cdecl needs 4-byte alignment, not 16: no padding pushes
  -falign-functions=1 -falign-jumps=1 -falign-loops=1 -falign-labels=1  # no nop padding in flash
  -fomit-frame-pointer           # not the target's default; frees ebp for a value
  -fno-defer-pop                 # pop each call's arguments at once: 16 fewer stack bytes
  -Wall -Wextra -Wconversion -Werror)
set(S3WAKE_MINGW_SHIPPED_OPT -Os -flto)

set(S3WAKE_MINGW_LINK_FLAGS
  -nostdlib                      # no CRT start-up, no import libraries
  -Wl,--entry=_S3WakeFilterEntry
  # A stdcall entry is _S3WakeFilterEntry@8; by default ld links the plain
  # name to it with only a warning, and the image pops its caller's
  # arguments. Refuse: no fix-up, and the entry must be defined as named.
  -Wl,--disable-stdcall-fixup
  -Wl,--require-defined=_S3WakeFilterEntry
  -Wl,--subsystem,11             # EFI boot service driver
  -Wl,--disable-dynamicbase      # the default sets DYNAMIC_BASE
  -Wl,--disable-reloc-section    # no base-relocation directory
  -Wl,--disable-nxcompat
  -Wl,--file-alignment,32 -Wl,--section-alignment,32
  -Wl,--no-insert-timestamp      # reproducible
  -Wl,--gc-sections
  -Wl,-s                         # no COFF symbol table
  # The default script emits an (empty) import directory; ours has .text only.
  # Anything else a compiler emits still lands in a section of its own, where
  # the image tests see it.
  -Wl,-T,${CMAKE_CURRENT_LIST_DIR}/mingw_peim.ld)

# s3wake_add_image(<target> OUTPUT <file.efi> BASE <hex> SOURCES <cpp>...
#                  [TOOLCHAIN clang|mingw] [OPT <flags>...] [MAP <file.map>]
#                  [DEFINES <NAME>...] [LINK_FLAGS <flag>...] [ALL]
#                  [RELOCATABLE ENTRY <symbol>])
# LINK_FLAGS come after the shipped ones and override them: test fixtures
# use them to build images that are wrong in one way.
# RELOCATABLE (clang only) is for test fixtures that are not the module: the
# image keeps its base-relocation directory, so a firmware-image tool can
# rebase it to where it lands, and may have read-only data reached by
# absolute address. ENTRY names another entry point than the module's.
function(s3wake_add_image target)
  cmake_parse_arguments(ARG "ALL;RELOCATABLE" "OUTPUT;BASE;MAP;TOOLCHAIN;ENTRY"
                        "SOURCES;DEFINES;OPT;LINK_FLAGS" ${ARGN})
  if(NOT ARG_TOOLCHAIN)
    set(ARG_TOOLCHAIN clang)
  endif()
  if(ARG_RELOCATABLE AND NOT ARG_TOOLCHAIN STREQUAL "clang")
    message(FATAL_ERROR "s3wake_add_image: RELOCATABLE is for the clang toolchain")
  endif()
  if(ARG_TOOLCHAIN STREQUAL "clang")
    set(compiler ${S3WAKE_CLANG})
    set(cflags ${S3WAKE_CLANG_CFLAGS})
    set(default_opt ${S3WAKE_CLANG_SHIPPED_OPT})
    set(object_suffix .obj)
  else()
    set(compiler ${S3WAKE_MINGW_GXX})
    set(cflags ${S3WAKE_MINGW_CFLAGS})
    set(default_opt ${S3WAKE_MINGW_SHIPPED_OPT})
    set(object_suffix .o)
  endif()
  if(NOT DEFINED ARG_OPT)
    set(ARG_OPT ${default_opt})
  endif()
  set(defines)
  foreach(define ${ARG_DEFINES})
    list(APPEND defines -D${define})
  endforeach()

  set(objects)
  foreach(source ${ARG_SOURCES})
    get_filename_component(name ${source} NAME_WE)
    set(object ${CMAKE_CURRENT_BINARY_DIR}/${target}/${name}${object_suffix})
    add_custom_command(
      OUTPUT ${object}
      COMMAND ${compiler} ${cflags} ${ARG_OPT} -I${PROJECT_SOURCE_DIR} ${defines}
              -MD -MF ${object}.d -c ${source} -o ${object}
      DEPENDS ${source}
      DEPFILE ${object}.d
      COMMENT "Compiling ${name}.cpp for ${target}"
      VERBATIM)
    list(APPEND objects ${object})
  endforeach()

  set(outputs ${ARG_OUTPUT})
  if(ARG_MAP)
    list(APPEND outputs ${ARG_MAP})
  endif()
  if(ARG_TOOLCHAIN STREQUAL "clang")
    set(map_flag)
    if(ARG_MAP)
      set(map_flag /map:${ARG_MAP})
    endif()
    set(lld_flags ${S3WAKE_LLD_FLAGS})
    if(ARG_RELOCATABLE)
      list(REMOVE_ITEM lld_flags /dynamicbase:no)
    endif()
    if(ARG_ENTRY)
      list(TRANSFORM lld_flags REPLACE "^/entry:.*" "/entry:${ARG_ENTRY}")
    endif()
    set(link ${S3WAKE_LLD_LINK} ${lld_flags} /base:${ARG_BASE} ${map_flag}
             ${ARG_LINK_FLAGS} /out:${ARG_OUTPUT} ${objects})
  else()
    if(ARG_ENTRY)
      message(FATAL_ERROR "s3wake_add_image: ENTRY is for the clang toolchain")
    endif()
    set(map_flag)
    if(ARG_MAP)
      set(map_flag -Wl,-Map,${ARG_MAP})
    endif()
    # The compiler driver links, so that LTO objects are compiled at link time.
    set(link ${S3WAKE_MINGW_GXX} ${cflags} ${ARG_OPT} ${S3WAKE_MINGW_LINK_FLAGS}
             -Wl,--image-base,${ARG_BASE} ${map_flag} ${ARG_LINK_FLAGS} -o ${ARG_OUTPUT} ${objects})
  endif()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${link}
    DEPENDS ${objects} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/mingw_peim.ld
    COMMENT "Linking ${target} (${ARG_TOOLCHAIN}) at ${ARG_BASE}"
    VERBATIM)
  if(ARG_ALL)
    add_custom_target(${target} ALL DEPENDS ${outputs})
  else()
    add_custom_target(${target} DEPENDS ${outputs})
  endif()
endfunction()
