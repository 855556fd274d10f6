// Turns free-text project and timeline names into folder and file names of
// plain ASCII: letters, digits, "~", "-", "." and "/", with accented Latin
// letters spelled out.
#pragma once

#include <string>
#include <string_view>

// The result never reaches above the folder it is joined to: none of its
// elements is empty, "." or "..", unless it is "." or empty as a whole.
std::string SanitizePath(std::string_view text);

// The name of the import file: SanitizePath of "<project>_<folderName>.xml"
// (folderName as SanitizePath made it), with the slashes at its start
// dropped, every other slash turned into "-", and the dot before the final
// "xml" put back where the removal of ".." swallowed it. So the name holds no
// separator, under Windows rules as under POSIX rules (the sanitiser keeps
// neither a backslash nor a colon), and ends in ".xml": the file stands
// directly in the upload folder.
std::string ImportFileName(std::string_view project, std::string_view folderName);

// Replaces each code point that the transliteration map knows by its ASCII
// spelling; a malformed UTF-8 byte becomes U+FFFD.
std::string SanitizeAccents(std::string_view text);

// The first element of path (elements split at "/") that Windows keeps for a
// device: CON, PRN, AUX, NUL, COM1 to COM9 or LPT1 to LPT9, in any letter
// case, also with an extension or with trailing dots and blanks ("nul.txt",
// "CON ."). Empty where there is none.
std::string ReservedWindowsName(std::string_view path);

// The upload folder's name for a timeline: SanitizePath of its text, or,
// where that leaves no name of its own (nothing, ".", only slashes: a
// timeline written in another script, "Понедельник"), "timeline-" and eight
// hex digits of a hash of the text, so that two such timelines never share
// the render folder's PALVO4-UPLOAD, nor each other's folder.
std::string TimelineFolderName(std::string_view timeline);
