# Run at every build (cmake -P): writes the commit of the source tree into a
# header, touching it only when the text changed so that nothing rebuilds
# needlessly. Outside a git checkout the commit reads as zeros.
execute_process(COMMAND git -C ${SRC} rev-parse HEAD
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT commit MATCHES "^[0-9a-f]+$")
  set(commit "0000000000000000000000000000000000000000")
endif()
execute_process(COMMAND git -C ${SRC} status --porcelain --untracked-files=no
  OUTPUT_VARIABLE porcelain ERROR_QUIET RESULT_VARIABLE rc2)
if(rc2 EQUAL 0 AND NOT porcelain STREQUAL "")
  set(dirty true)
else()
  set(dirty false)
endif()
string(SUBSTRING "${commit}" 0 12 short)
set(text "#pragma once\n// Generated at build time.\n#define KILNET_COMMIT \"${commit}\"\n#define KILNET_COMMIT12 \"${short}\"\n#define KILNET_DIRTY ${dirty}\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
