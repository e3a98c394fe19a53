// The page half of the bridge: the script every new document of the page runs first. It puts
// patcherObject into the top document only, with the eleven command functions (read-only, not
// enumerable, undeletable); a call converts its arguments (booleans, numbers as doubles, strings,
// arrays and objects; undefined and null take no place; values nested deeper than 32 are dropped,
// which also ends a cyclic object) and hands {name, args} to the binding as one JSON text, refusing
// texts over 64 KiB. The receiver takes the program's two messages: FunctionCall (a global page
// function called by name with string arguments; a name that is no function throws a
// ReferenceError "<name> is not defined") and SetData (one property of patcherObject). Every
// document, subframes too, gets a style that draws select pickers inside the page.
#pragma once

// The binding's name and the receiver's name on the page.
inline constexpr const char* kPageBindingName = "__cvPatcherSend";
inline constexpr const char* kPageReceiverName = "__cvPatcherReceive";

// The script's text.
const char* PageHalfScript();
