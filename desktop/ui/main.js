// The page of the desktop program: each section is its own module; this one starts them in order and
// marks the page ready for scripts that drive it.
import { onDocumentsChange, startDocuments } from "./documents.js";
import { startNaming } from "./naming.js";
import { startTarget } from "./target.js";
import { startProposals } from "./proposals.js";
import { startModels } from "./models.js";
import { startSettings } from "./settings.js";

startDocuments();
startNaming();
startTarget();
startProposals(onDocumentsChange);
startModels();
startSettings();
document.documentElement.dataset.ready = "1";
