// @ts-check
// Cuvara's page: the shell and its four screens. (Being rebuilt; this stub only proves the kit loaded.)
