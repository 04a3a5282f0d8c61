# velm_library(FOLDER [QT] USES folder... SOURCES file... [LIBS target...])
#
# One static library per folder of src/, named after the folder ("ui/app" -> velm_ui_app). USES
# lists exactly the folders whose headers this folder may include; scripts/check-includes reads
# these calls and fails the build's CI run when a file includes anything else, or when a folder
# without QT includes a Qt header. Only QT folders may link Qt.
function(velm_library folder)
  cmake_parse_arguments(L "QT" "" "USES;SOURCES;LIBS" ${ARGN})
  string(REPLACE "/" "_" id "${folder}")
  set(name velm_${id})
  if(L_SOURCES)
    add_library(${name} STATIC ${L_SOURCES})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_link_libraries(${name} ${scope} velm_headers)
  foreach(used IN LISTS L_USES)
    string(REPLACE "/" "_" used_id "${used}")
    target_link_libraries(${name} ${scope} velm_${used_id})
  endforeach()
  if(L_LIBS)
    target_link_libraries(${name} ${scope} ${L_LIBS})
  endif()
  if(L_QT)
    set_target_properties(${name} PROPERTIES AUTOMOC ON AUTORCC ON)
  endif()
endfunction()
