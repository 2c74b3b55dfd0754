# The rig's geometry: transforms, the rig file, one time base, the fit.
if(TARGET vorex_geometry)
  vorex_test(rig_geometry LABELS scan SOURCES test_rig_geometry.cpp)
  target_link_libraries(rig_geometry PRIVATE vorex_geometry)
endif()
