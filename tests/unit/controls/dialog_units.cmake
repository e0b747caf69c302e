# Dialog units to pixels, the one conversion both windows lay out with.
vantora_add_test(NAME test_dialog_units TIER unit
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/TestDialogUnits.cpp
                 LIBS vantora_controls)
