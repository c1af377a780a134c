# Links an image whose entry is stdcall (_S3WakeFilterEntry@8) with the
# shipped MinGW flags: the link must fail, naming the entry, rather than
# write an image that pops its caller's arguments.
#   cmake -DGXX=... -DCFLAGS=a|b -DLINK_FLAGS=a|b -DSOURCE=... -DINCLUDE=... -DWORK=... -P
string(REPLACE "|" ";" cflags "${CFLAGS}")
string(REPLACE "|" ";" link_flags "${LINK_FLAGS}")
file(MAKE_DIRECTORY ${WORK})
execute_process(
  COMMAND ${GXX} ${cflags} -Os -I${INCLUDE} -DFAULT_CALLEE_POPS -c ${SOURCE} -o ${WORK}/stdcall.o
  RESULT_VARIABLE compiled ERROR_VARIABLE compile_output)
if(NOT compiled EQUAL 0)
  message(FATAL_ERROR "the fixture did not compile, so the link was not tried:\n${compile_output}")
endif()
execute_process(
  COMMAND ${GXX} ${cflags} -Os ${link_flags} -o ${WORK}/stdcall.efi ${WORK}/stdcall.o
  RESULT_VARIABLE linked OUTPUT_VARIABLE link_output ERROR_VARIABLE link_output)
if(linked EQUAL 0)
  message(FATAL_ERROR "the link of a stdcall entry succeeded: it must fail\n${link_output}")
endif()
if(NOT link_output MATCHES "S3WakeFilterEntry")
  message(FATAL_ERROR "the link failed without naming the entry:\n${link_output}")
endif()
message(STATUS "refused as it should be:\n${link_output}")
