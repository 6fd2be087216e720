int unitFunction() { return 1; }
