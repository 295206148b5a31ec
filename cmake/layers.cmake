# The layers of the library, lowest first: the one place their order is written. The top-level
# CMakeLists builds one static library per layer from it; scripts/check-layers.sh reads the
# same list, checks every include against it, and checks that the line "Layers, lowest first:
# ..." of docs/maintainers.md states this order. Keep the list on one line.
set(KDX_LAYER_ORDER common platform format store modules engine pipeline frame)
