// Whether an existing directory is one this user's runs may trust: what
// creating a private directory makes, found again later.
#pragma once

// True when path is a directory and not a link to one, its owner is the
// current user (or the user's default owner for new objects, as in an
// elevated run), and its DACL allows access to nobody but that user and
// the system itself. Inheritance and the protected flag are not required:
// Wine keeps neither (it stores a DACL as Unix mode bits and reads an
// owner-only directory back as the user and SYSTEM).
bool is_private_directory(const wchar_t* path);
