# The folders of the program are layers: each may use its own headers and those of the folders
# it is allowed below it, nothing else. Includes are written from the source root ("core/log.h"),
# so the compiler alone cannot keep a folder from reaching sideways or upwards; this file does.
#
# Used two ways:
#  - included by the top CMakeLists.txt: velmora_expose() gives each target a view of its own
#    headers, and velmora_check_layers() stops the configuration at the first breach;
#  - as a script (cmake -DROOT=... -DSTAMP=... -P cmake/layers.cmake), run by the build before any
#    layer is compiled whenever one of their files changes, so a new include is caught at once.

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

# What each layer may include besides itself: whole layers, or single headers of one. A layer is
# a folder; a subfolder named here is a layer of its own, apart from its parent.
set(VELMORA_LAYERS core codec history modbus mqtt diag poller library web api/http api app)
set(VELMORA_USES_core "")
set(VELMORA_USES_codec core)
# The value history stands alone: the manager feeds it, the API reads it.
set(VELMORA_USES_history "")
set(VELMORA_USES_modbus core)
set(VELMORA_USES_mqtt core)
set(VELMORA_USES_diag core modbus)
set(VELMORA_USES_poller core codec modbus mqtt history diag)
set(VELMORA_USES_library core)
set(VELMORA_USES_web "")
# The HTTP layer knows nothing of the API; the handlers know of it only the client of a request.
set(VELMORA_USES_api/http core)
set(VELMORA_USES_api core codec modbus mqtt diag poller library web api/http/client.h history)
set(VELMORA_USES_app core codec modbus mqtt diag poller library web api api/http history)

# Tests, fuzz targets and benchmarks of a folder (any file whose name says test, fuzz or bench)
# may also use the shared test support, plus what is named here.
set(VELMORA_TEST_USES tests)
# The register maps are proved against the decoder that will read them on the bus.
set(VELMORA_TEST_USES_library codec)

# The layer a path from the source root belongs to: the longest layer folder it lies in.
function(velmora_layer_of path out)
  set(found "")
  foreach(layer ${VELMORA_LAYERS})
    string(LENGTH "${layer}" length)
    string(LENGTH "${found}" best)
    string(FIND "${path}" "${layer}/" at)
    if(at EQUAL 0 AND length GREATER best)
      set(found ${layer})
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# Every include of a layer's file that its layer does not allow, as one line each.
function(velmora_layer_breaches root out)
  set(breaches "")
  set(files "")
  foreach(layer ${VELMORA_LAYERS})
    file(GLOB_RECURSE found LIST_DIRECTORIES false "${root}/${layer}/*.h" "${root}/${layer}/*.cpp")
    list(APPEND files ${found})
  endforeach()
  list(REMOVE_DUPLICATES files)
  foreach(file ${files})
    file(RELATIVE_PATH shown "${root}" "${file}")
    velmora_layer_of("${shown}" layer)
    set(allowed ${VELMORA_USES_${layer}})
    get_filename_component(name "${file}" NAME)
    if(name MATCHES "test|fuzz|bench")
      list(APPEND allowed ${VELMORA_TEST_USES} ${VELMORA_TEST_USES_${layer}})
    endif()
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[A-Za-z0-9_]+/")
    foreach(line ${lines})
      string(REGEX MATCH "\"(([A-Za-z0-9_]+)/[^\"]*)\"" included "${line}")
      set(path ${CMAKE_MATCH_1})
      velmora_layer_of("${path}" target)
      if(target STREQUAL "")
        set(target ${CMAKE_MATCH_2})
      endif()
      if(NOT target STREQUAL layer AND NOT target IN_LIST allowed AND NOT path IN_LIST allowed)
        list(JOIN allowed ", " may)
        list(APPEND breaches "  ${shown}: #include ${included} - ${layer}/ may use only ${may}")
      endif()
    endforeach()
  endforeach()
  set(${out} "${breaches}" PARENT_SCOPE)
endfunction()

function(velmora_check_layers root)
  velmora_layer_breaches("${root}" breaches)
  if(breaches)
    list(JOIN breaches "\n" text)
    message(FATAL_ERROR "Includes across the layers (see cmake/layers.cmake):\n${text}")
  endif()
endfunction()

# The target finds "<path>/x.h" for each path given (a folder, or a single file, from the source
# root) and nothing else of the tree: a view folder of symbolic links in the build tree.
function(velmora_expose target)
  set(view "${CMAKE_BINARY_DIR}/include/${target}")
  foreach(path ${ARGN})
    set(link "${view}/${path}")
    get_filename_component(parent "${link}" DIRECTORY)
    file(MAKE_DIRECTORY "${parent}")
    if(IS_SYMLINK "${link}")
      file(READ_SYMLINK "${link}" points)
      if(NOT points STREQUAL "${CMAKE_SOURCE_DIR}/${path}")
        file(REMOVE "${link}")
      endif()
    endif()
    if(NOT IS_SYMLINK "${link}")
      file(CREATE_LINK "${CMAKE_SOURCE_DIR}/${path}" "${link}" SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(${target} PUBLIC "${view}")
endfunction()

# The build-time check: one stamp, renewed when any file of the layers changes.
function(velmora_layer_check_target)
  set(all "")
  foreach(folder ${VELMORA_LAYERS})
    file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false
      "${CMAKE_SOURCE_DIR}/${folder}/*.h" "${CMAKE_SOURCE_DIR}/${folder}/*.cpp")
    list(APPEND all ${files})
  endforeach()
  set(stamp "${CMAKE_BINARY_DIR}/layers.stamp")
  add_custom_command(OUTPUT "${stamp}"
    COMMAND ${CMAKE_COMMAND} "-DROOT=${CMAKE_SOURCE_DIR}" "-DSTAMP=${stamp}" -P "${CMAKE_SOURCE_DIR}/cmake/layers.cmake"
    DEPENDS ${all} "${CMAKE_SOURCE_DIR}/cmake/layers.cmake"
    COMMENT "Checking the includes across the layers")
  add_custom_target(layers DEPENDS "${stamp}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  velmora_check_layers("${ROOT}")
  file(TOUCH "${STAMP}")
endif()
