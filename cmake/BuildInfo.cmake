# The build's identity, worked out at every build.
#
# Included from the top-level CMakeLists.txt, this file adds the target
# kilnet_buildinfo, which runs this same file as a script (cmake -P) and
# writes two headers into the generated folder:
#   kilnet_source.hpp     KILNET_SOURCE_DIGEST: 40 hex digits over every file
#                         under src/ and app/ (relative path and content, in
#                         path order). Two builds of the same sources agree;
#                         any change to them differs. Any library may include it.
#   kilnet_buildinfo.hpp  KILNET_BUILDINFO_JSON (the build-info record's JSON
#                         line) and KILNET_VERSION_LINE, for the executable.
# Each header is rewritten only when its text changes, so a build with
# nothing new recompiles nothing; the build time therefore names the build
# that last changed the identity.
#
# As a script it also answers MODE=digest (prints the digest of SRC), which
# the tests use to check that the digest follows the sources.

function(_kilnet_source_digest src out_var)
  file(GLOB_RECURSE _files LIST_DIRECTORIES false RELATIVE ${src} ${src}/src/* ${src}/app/*)
  list(SORT _files)
  set(_acc "")
  foreach(_f IN LISTS _files)
    file(SHA256 ${src}/${_f} _h)
    string(APPEND _acc "${_f}\t${_h}\n")
  endforeach()
  string(SHA256 _all "${_acc}")
  string(SUBSTRING "${_all}" 0 40 _digest)
  set(${out_var} ${_digest} PARENT_SCOPE)
endfunction()

function(_kilnet_git out_var)
  execute_process(COMMAND git -C ${SRC} ${ARGN}
    OUTPUT_VARIABLE _out OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    set(_out "")
  endif()
  set(${out_var} "${_out}" PARENT_SCOPE)
endfunction()

function(_kilnet_write_if_changed path text)
  if(EXISTS ${path})
    file(READ ${path} _old)
  else()
    set(_old "")
  endif()
  if(NOT _old STREQUAL text)
    file(WRITE ${path} "${text}")
  endif()
endfunction()

function(_kilnet_json_string in out_var)
  string(REPLACE "\\" "\\\\" _s "${in}")
  string(REPLACE "\"" "\\\"" _s "${_s}")
  string(REPLACE "\n" "\\n" _s "${_s}")
  string(REPLACE "\t" "\\t" _s "${_s}")
  set(${out_var} "\"${_s}\"" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  if(MODE STREQUAL "digest")
    _kilnet_source_digest(${SRC} _digest)
    message("${_digest}")
    return()
  endif()

  _kilnet_source_digest(${SRC} digest)

  _kilnet_git(commit rev-parse HEAD)
  if(NOT commit MATCHES "^[0-9a-f]+$")
    set(commit "0000000000000000000000000000000000000000")
  endif()
  _kilnet_git(changed log -1 --format=%H -- src app cmake CMakeLists.txt)
  if(NOT changed MATCHES "^[0-9a-f]+$")
    set(changed "${commit}")
  endif()
  _kilnet_git(porcelain status --porcelain --untracked-files=no)
  if(porcelain STREQUAL "")
    set(dirty false)
  else()
    set(dirty true)
  endif()
  if("${RELEASE}" STREQUAL "")
    _kilnet_git(count rev-list --count HEAD)
    if(NOT count MATCHES "^[0-9]+$")
      set(count 0)
    endif()
    set(RELEASE "b${count}")
  endif()
  string(SUBSTRING "${commit}" 0 12 commit12)
  string(SUBSTRING "${changed}" 0 12 changed12)
  string(SHA256 fingerprint "${digest}|${TARGET}|${PROFILE}|${COMPILER}|${FLAGS}")
  string(SUBSTRING "${fingerprint}" 0 16 fingerprint)

  _kilnet_write_if_changed(${OUT_DIR}/kilnet_source.hpp
    "#pragma once\n// Generated at build time.\n#define KILNET_SOURCE_DIGEST \"${digest}\"\n")

  # Everything but the build time; the record is stamped again only when this changes.
  _kilnet_json_string("${BIN}" j_bin)
  _kilnet_json_string("${PACKAGE}" j_package)
  _kilnet_json_string("${VERSION}" j_version)
  _kilnet_json_string("${RELEASE}" j_release)
  _kilnet_json_string("${PROFILE}" j_profile)
  _kilnet_json_string("${TARGET}" j_target)
  _kilnet_json_string("${WORKSPACE}" j_workspace)
  _kilnet_json_string("${REPO}" j_repo)
  set(key "${j_bin}|${j_package}|${j_version}|${j_release}|${commit12}|${changed12}|${fingerprint}|${dirty}|${j_profile}|${j_target}|${j_workspace}|${j_repo}")
  set(key_file ${OUT_DIR}/kilnet_buildinfo.key)
  set(header ${OUT_DIR}/kilnet_buildinfo.hpp)
  if(EXISTS ${key_file} AND EXISTS ${header})
    file(READ ${key_file} old_key)
    if(old_key STREQUAL key)
      return()
    endif()
  endif()

  string(TIMESTAMP built_at "%Y-%m-%dT%H:%M:%SZ" UTC)
  set(json "{\"bin\":${j_bin},\"package\":${j_package},\"version\":${j_version},\"release\":${j_release},")
  string(APPEND json "\"commit\":\"${commit12}\",\"changed\":\"${changed12}\",\"fingerprint\":\"${fingerprint}\",")
  string(APPEND json "\"dirty\":${dirty},\"built_at\":\"${built_at}\",\"profile\":${j_profile},\"target\":${j_target},")
  string(APPEND json "\"workspace\":${j_workspace},\"manifest\":true,\"features\":[],")
  string(APPEND json "\"repos\":[{\"name\":${j_repo},\"head\":\"${commit12}\",\"changed\":\"${changed12}\",\"dirty\":${dirty}}]}")
  set(line "${PACKAGE} ${VERSION} \\u00b7 release ${RELEASE} (commit ${commit12})")
  file(WRITE ${header} "#pragma once\n// Generated at build time.\n#define KILNET_BUILDINFO_JSON R\"PALIX(${json})PALIX\"\n#define KILNET_VERSION_LINE \"${line}\"\n")
  file(WRITE ${key_file} "${key}")
  return()
endif()

# Included: the target that refreshes both headers at every build.
set(KILNET_PACKAGE "palix-kilnet" CACHE STRING "Package name in the version line and build-info record")
set(KILNET_RELEASE "" CACHE STRING "Release name; empty means b<number of commits>")
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
  OUTPUT_VARIABLE _kilnet_target OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(_kilnet_target STREQUAL "")
  set(_kilnet_target "${CMAKE_SYSTEM_PROCESSOR}-${CMAKE_SYSTEM_NAME}")
endif()
string(TOLOWER "${CMAKE_BUILD_TYPE}" _kilnet_profile)
string(TOUPPER "${CMAKE_BUILD_TYPE}" _kilnet_bt)
set(_kilnet_flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${_kilnet_bt}} sanitize=${KILNET_SANITIZE}")
if(KILNET_TSAN)
  string(APPEND _kilnet_flags " tsan")
endif()
add_custom_target(kilnet_buildinfo ALL
  COMMAND ${CMAKE_COMMAND}
          -DSRC=${CMAKE_SOURCE_DIR} -DOUT_DIR=${KILNET_GENERATED}
          -DBIN=kilnet -DPACKAGE=${KILNET_PACKAGE} -DVERSION=${PROJECT_VERSION} -DRELEASE=${KILNET_RELEASE}
          -DPROFILE=${_kilnet_profile} -DTARGET=${_kilnet_target} -DWORKSPACE=${CMAKE_SOURCE_DIR}
          -DREPO=${PROJECT_NAME}
          "-DCOMPILER=${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}" "-DFLAGS=${_kilnet_flags}"
          -P ${CMAKE_CURRENT_LIST_FILE}
  BYPRODUCTS ${KILNET_GENERATED}/kilnet_source.hpp ${KILNET_GENERATED}/kilnet_buildinfo.hpp
  COMMENT "Stamping the build identity"
  VERBATIM)
# Every library waits for the commit stamp; waiting for the identity as well
# lets any of them include kilnet_source.hpp.
if(TARGET kilnet_stamp)
  add_dependencies(kilnet_stamp kilnet_buildinfo)
endif()
