# The fence between the system's code and the machine it runs on.
#
# The system's code (driver/, common/, asio/, ctl/) is written as for Windows:
# it sees only the platform headers that carry Windows' own names. Each face of
# the platform therefore has two targets: vda_platform_<face>, the stand-in with
# every header (the real-named ones and the machine's own sim/ side) for the
# platform itself, tools and tests; and vda_api_<face>, an interface target
# that exposes only the real-named include root and links the stand-in without
# passing its headers on. System code links vda_api_* targets only.

# vda_platform_face(<face> INCLUDES <dirs...> [DEPENDS <faces...>])
function(vda_platform_face face)
  cmake_parse_arguments(ARG "" "" "INCLUDES;DEPENDS" ${ARGN})
  add_library(vda_api_${face} INTERFACE)
  target_include_directories(vda_api_${face} INTERFACE ${ARG_INCLUDES})
  foreach(dep IN LISTS ARG_DEPENDS)
    target_link_libraries(vda_api_${face} INTERFACE vda_api_${dep})
  endforeach()
  target_link_libraries(vda_api_${face} INTERFACE $<LINK_ONLY:vda_platform_${face}>)
endfunction()

# vda_fence(<target> <header>): tests that the target's sources find the
# real-named <header> but cannot include the machine's headers (sim/...) or the
# device model's (vdev/...).
function(vda_fence target header)
  set(probes "${header}" sim/Machine.h vdev/VirtualUac2Device.h)
  set(expects builds missing missing)
  foreach(index RANGE 2)
    list(GET probes ${index} probe)
    list(GET expects ${index} expect)
    string(MAKE_C_IDENTIFIER "fence_${target}_${probe}" name)
    add_test(NAME ${name}
      COMMAND ${CMAKE_COMMAND}
        -DCOMPILER=${CMAKE_CXX_COMPILER}
        "-DINCLUDES=$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>"
        -DHEADER=${probe} -DEXPECT=${expect}
        -DPROBE=${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp
        -P ${PROJECT_SOURCE_DIR}/cmake/FenceCheck.cmake)
    set_tests_properties(${name} PROPERTIES LABELS fence)
  endforeach()
endfunction()
