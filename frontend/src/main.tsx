import { QueryClientProvider } from "@tanstack/react-query";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { LocaleBoundary } from "./i18n/boundary";
import { ToastCenter } from "./kit/toast_center";
import { AppRoot } from "./shell/app_root";
import { startPage } from "./shell/startup";
import "virtual:font-faces.css";
import "./styles/index.css";

const { cache } = startPage();

const container = document.getElementById("root");
if (!container) throw new Error('the page has no element with id "root"');
createRoot(container).render(
  <StrictMode>
    <QueryClientProvider client={cache}>
      <ToastCenter>
        <LocaleBoundary>
          <AppRoot />
        </LocaleBoundary>
      </ToastCenter>
    </QueryClientProvider>
  </StrictMode>,
);
