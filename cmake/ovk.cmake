# Build helpers shared by every subsystem.

set(OVK_LIBRARIES "" CACHE INTERNAL "")

# ovk_library(<dir> [<extra dirs>...] [EXCLUDE <files>...])
# One static library per subsystem, from every .cpp of its folders.
function(ovk_library dir)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  set(sources "")
  foreach(d ${dir} ${ARG_UNPARSED_ARGUMENTS})
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${d}/*.cpp ${CMAKE_SOURCE_DIR}/${d}/*.c)
    list(APPEND sources ${found})
  endforeach()
  foreach(x ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_SOURCE_DIR}/${dir}/${x})
  endforeach()
  set(name ovk_${dir})
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    set(OVK_LIBRARIES ${OVK_LIBRARIES} ${name} CACHE INTERNAL "")
  endif()
endfunction()

# An interface target that links every subsystem library as one group.
function(ovk_link_group name)
  add_library(${name} INTERFACE)
  target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
  string(REPLACE ";" "," libs "${OVK_LIBRARIES}")
  target_link_libraries(${name} INTERFACE "$<LINK_GROUP:RESCAN,${libs}>" dl)
endfunction()
