// Stands in for the front end until it is built: tells the user what they are seeing.
const status = document.getElementById("status");
if (status) {
  status.textContent = "The interface is not built in this copy of Vorn.";
  const hint = document.createElement("p");
  hint.className = "hint";
  hint.textContent = "Build the front end in frontend/ and rebuild the program to see it here.";
  status.after(hint);
}
document.documentElement.dataset.ready = "true";
