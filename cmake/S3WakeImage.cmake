# Builds an IA-32 PE32 PEIM image with clang and lld-link: the rules of the
# shipping image, kept in one place so that every image built here (the
# module, and the deliberately faulty ones the harness must catch) comes
# from the same flags.

find_program(S3WAKE_CLANG NAMES clang++-14 clang++ REQUIRED)
find_program(S3WAKE_LLD_LINK NAMES lld-link-14 lld-link REQUIRED)

set(S3WAKE_IMAGE_CFLAGS
  --target=i686-pc-windows-msvc  # IA-32, COFF objects for a PE32 link
  -std=c++17 -Os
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

set(S3WAKE_IMAGE_LDFLAGS
  /nologo /nodefaultlib               # nothing but our own objects
  /machine:x86
  /driver                             # a PEIM is a driver; lets /align go below a page
  /entry:S3WakeFilterEntry
  /subsystem:EFI_BOOT_SERVICE_DRIVER  # subsystem 11
  /fixed /dynamicbase:no              # no base-relocation directory: it runs in place
  /nxcompat:no /tsaware:no            # Windows loader flags mean nothing in PEI
  /safeseh:no                         # no SEH table, so no load-config data
  /align:32 /filealign:32             # small image: the section follows the headers closely
  /opt:ref /opt:icf
  /timestamp:0)                       # reproducible: no link time, and (unlike /Brepro) no debug directory

# s3wake_add_image(<target> OUTPUT <file.efi> BASE <hex> SOURCES <cpp>...
#                  [MAP <file.map>] [DEFINES <NAME>...] [ALL])
function(s3wake_add_image target)
  cmake_parse_arguments(ARG "ALL" "OUTPUT;BASE;MAP" "SOURCES;DEFINES" ${ARGN})
  set(objects)
  set(defines)
  foreach(define ${ARG_DEFINES})
    list(APPEND defines -D${define})
  endforeach()
  foreach(source ${ARG_SOURCES})
    get_filename_component(name ${source} NAME_WE)
    set(object ${CMAKE_CURRENT_BINARY_DIR}/${target}/${name}.obj)
    add_custom_command(
      OUTPUT ${object}
      COMMAND ${S3WAKE_CLANG} ${S3WAKE_IMAGE_CFLAGS} -I${PROJECT_SOURCE_DIR} ${defines}
              -MD -MF ${object}.d -c ${source} -o ${object}
      DEPENDS ${source}
      DEPFILE ${object}.d
      COMMENT "Compiling ${name}.cpp for ${target}"
      VERBATIM)
    list(APPEND objects ${object})
  endforeach()
  set(outputs ${ARG_OUTPUT})
  set(map_flag)
  if(ARG_MAP)
    list(APPEND outputs ${ARG_MAP})
    set(map_flag /map:${ARG_MAP})
  endif()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${S3WAKE_LLD_LINK} ${S3WAKE_IMAGE_LDFLAGS} /base:${ARG_BASE} ${map_flag}
            /out:${ARG_OUTPUT} ${objects}
    DEPENDS ${objects}
    COMMENT "Linking ${target} at ${ARG_BASE}"
    VERBATIM)
  if(ARG_ALL)
    add_custom_target(${target} ALL DEPENDS ${outputs})
  else()
    add_custom_target(${target} DEPENDS ${outputs})
  endif()
endfunction()
