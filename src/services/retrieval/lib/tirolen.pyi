# tirolen.pyi: placeholder stub until the module's own lands.
